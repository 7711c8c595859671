/*
 * Checks that the status bus calls its subscribers in the order they joined, carries on after one
 * throws, uses gray when no colour is given and loses no message when four threads publish at
 * once. What the subscribers record is held by shared pointers copied into the lambdas, so it
 * stays valid after the test body has returned.
 */
#include "tools/status_bus.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

namespace {

// The bus is process-wide and has no unsubscribe; each test reads only what
// its own subscriber recorded since it started listening.
struct Recorder {
    std::vector<std::pair<QString, QString>> got;
    bool armed = true;
};

TEST(StatusBus, SubscribersRunInOrderAndAThrowingOneIsSkipped)
{
    auto order = std::make_shared<std::vector<int>>();
    status_bus::subscribe([order](const QString &, const QString &) { order->push_back(1); });
    status_bus::subscribe([](const QString &, const QString &) { throw std::runtime_error("boom"); });
    status_bus::subscribe([order](const QString &m, const QString &c) {
        order->push_back(3);
        EXPECT_EQ(m, "Convertendo... 42%");
        EXPECT_EQ(c, "orange");
    });
    EXPECT_NO_THROW(status_bus::publish("Convertendo... 42%", status_bus::ORANGE));
    // The throwing subscriber sits between the two that record, so the 3 proves that delivery went
    // on after the exception.
    EXPECT_EQ(*order, (std::vector<int>{1, 3}));
}

TEST(StatusBus, ClearPublishesEmptyGrayAndDefaultColourIsGray)
{
    auto rec = std::make_shared<Recorder>();
    status_bus::subscribe([rec](const QString &m, const QString &c) {
        if (rec->armed)
            rec->got.emplace_back(m, c);
    });
    status_bus::publish("olá");
    status_bus::clear();
    // Stops recording, so messages published later do not add to the list.
    rec->armed = false;
    ASSERT_EQ(rec->got.size(), 2u);
    EXPECT_EQ(rec->got[0], std::make_pair(QString("olá"), QString("gray")));
    EXPECT_EQ(rec->got[1], std::make_pair(QString(), QString("gray")));
}

TEST(StatusBus, PublishFromManyThreadsWhileSubscribing)
{
    // Subscribed before the threads start, so it must see all 4 × 500 = 2000 messages; atomic
    // because the callbacks may overlap.
    auto count = std::make_shared<std::atomic<int>>(0);
    status_bus::subscribe([count](const QString &, const QString &) { ++*count; });
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([] {
            for (int i = 0; i < 500; ++i)
                status_bus::publish("x");
        });
    // Subscribing while others publish must neither crash nor deadlock.
    status_bus::subscribe([](const QString &, const QString &) {});
    for (auto &th : threads)
        th.join();
    EXPECT_EQ(count->load(), 2000);
}

} // namespace

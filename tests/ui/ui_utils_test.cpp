#include "tools/config.h"
#include "tools/settings_keys.h"
#include "ui/ui_utils.h"

#include "support/test_env.h"

#include <QApplication>
#include <QCheckBox>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>

#include <gtest/gtest.h>

#include <functional>

namespace {

// Runs `act` on the next modal window that opens (the dialogs block).
void on_next_modal(std::function<void(QWidget *)> act)
{
    auto *timer = new QTimer;
    timer->setInterval(20);
    QObject::connect(timer, &QTimer::timeout, [timer, act] {
        if (QWidget *w = QApplication::activeModalWidget()) {
            timer->stop();
            timer->deleteLater();
            act(w);
        }
    });
    timer->start();
}

QPushButton *button(QWidget *w, const QString &text)
{
    for (auto *b : w->findChildren<QPushButton *>())
        if (b->text() == text)
            return b;
    return nullptr;
}

QLabel *status_line_of(QWidget *w)
{
    for (auto *l : w->findChildren<QLabel *>())
        if (l->property("tone").isValid() && !l->text().isEmpty())
            return l;
    return nullptr;
}

TEST(ApiKeyDialog, BlankKeyKeepsTheDialogThenAKeyIsSavedTrimmed)
{
    QString hint, tone, title;
    bool masked = false;
    on_next_modal([&](QWidget *dialog) {
        title = dialog->windowTitle();
        auto *entry = dialog->findChild<QLineEdit *>("apiKeyEntry");
        masked = entry->echoMode() == QLineEdit::Password;
        entry->setText("    ");
        button(dialog, "Salvar")->click();
        if (QLabel *s = status_line_of(dialog)) {
            hint = s->text();
            tone = s->property("tone").toString();
        }
        EXPECT_TRUE(dialog->isVisible()) << "a blank key must not close the dialog";
        EXPECT_EQ(config::get(settings::OPENAI_API_KEY), QString());
        dialog->findChild<QCheckBox *>()->setChecked(true);
        EXPECT_EQ(entry->echoMode(), QLineEdit::Normal);
        entry->setText("  sk-nova-chave  ");
        QMetaObject::invokeMethod(entry, "returnPressed");
    });
    const auto key = ui_utils::ask_api_key(nullptr, "openai");
    EXPECT_EQ(title, "Configurar API key — OpenAI (ChatGPT)");
    EXPECT_TRUE(masked);
    EXPECT_EQ(hint, "Cole uma key primeiro.");
    EXPECT_EQ(tone, "orange");
    ASSERT_TRUE(key.has_value());
    EXPECT_EQ(*key, "sk-nova-chave");
    EXPECT_EQ(config::get(settings::OPENAI_API_KEY), "sk-nova-chave");
    EXPECT_EQ(test_env::read_file(config::config_file()).find("sk-nova"), std::string::npos);
}

TEST(ApiKeyDialog, CancelGivesNothingAndUnknownProviderMeansGemini)
{
    config::set_value(settings::GEMINI_API_KEY, "AIza-antiga");
    QString title, prefilled;
    on_next_modal([&](QWidget *dialog) {
        title = dialog->windowTitle();
        prefilled = dialog->findChild<QLineEdit *>("apiKeyEntry")->text();
        button(dialog, "Cancelar")->click();
    });
    EXPECT_FALSE(ui_utils::ask_api_key(nullptr, "mistral").has_value());
    EXPECT_EQ(title, "Configurar API key — Gemini (Google)");
    EXPECT_EQ(prefilled, "AIza-antiga");
}

TEST(MaybeOfferFix, MarkersDecideWhatIsOffered)
{
    // No marker: nothing happens.
    EXPECT_FALSE(ui_utils::maybe_offer_fix(nullptr, "Erro comum sem marcador"));
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);

    // Both markers: only the key is asked for; the fix runs after a saved key.
    QString title;
    on_next_modal([&](QWidget *dialog) {
        title = dialog->windowTitle();
        dialog->findChild<QLineEdit *>("apiKeyEntry")->setText("sk-ant-1");
        button(dialog, "Salvar")->click();
    });
    int fixes = 0;
    EXPECT_TRUE(ui_utils::maybe_offer_fix(nullptr, "[APIKEY:anthropic] [COMPONENTE:clonar-voz] falta", [&] { ++fixes; }));
    EXPECT_EQ(title, "Configurar API key — Anthropic (Claude)");
    EXPECT_EQ(fixes, 1);

    // A component marker asks first; declining opens no window and never fixes.
    QString question;
    on_next_modal([&](QWidget *box) {
        question = box->windowTitle();
        static_cast<QMessageBox *>(box)->button(QMessageBox::No)->click();
    });
    EXPECT_TRUE(ui_utils::maybe_offer_fix(nullptr, "[COMPONENTE:transcricao-local] Baixe o componente", [&] { ++fixes; }));
    EXPECT_EQ(question, "Baixar Transcrição offline (Whisper)");
    QApplication::processEvents();
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
    EXPECT_EQ(fixes, 1);
}

} // namespace

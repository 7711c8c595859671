/*
 * Passes each event on to Qt and turns an exception that escapes into a log entry and a status bar
 * message. notify() picks the user's text by exception type, while the helpers build the log entry
 * from the exception, the receiver, the event and the call stack. A counter shared by the whole
 * process records each stop.
 */
#include "app/application.h"

#include "tools/error.h"
#include "tools/error_text.h"
#include "tools/status_bus.h"

#include <QEvent>
#include <QMetaEnum>

#include <atomic>
#include <cstdio>
#include <cxxabi.h>
#include <exception>
#include <execinfo.h>
#include <memory>
#include <new>
#include <string>
#include <typeinfo>
#include <unistd.h>

namespace {

// Atomic because notify() runs in whichever thread delivers the event.
std::atomic<int> stopped{0};

std::string type_name(const std::type_info &type)
{
    int status = 0;
    // The demangler allocates its result with malloc, so it is released with free, not delete.
    std::unique_ptr<char, void (*)(void *)> demangled(abi::__cxa_demangle(type.name(), nullptr, nullptr, &status),
                                                      std::free);
    // A name that cannot be demangled is logged raw: "St9bad_alloc" instead of "std::bad_alloc".
    return status == 0 && demangled ? demangled.get() : type.name();
}

std::string describe(QObject *receiver, QEvent *event)
{
    std::string text = receiver ? receiver->metaObject()->className() : "(nenhum)";
    if (receiver && !receiver->objectName().isEmpty())
        text += " \"" + receiver->objectName().toStdString() + "\"";
    // Event types without an enum key, such as 1001 in the user range, give null here and are
    // logged as their number.
    const char *kind = QMetaEnum::fromType<QEvent::Type>().valueToKey(event ? event->type() : QEvent::None);
    text += ", event ";
    text += kind ? kind : std::to_string(event ? int(event->type()) : 0);
    return text;
}

// The failure and the stack that dispatched the event to the log.
void log_failure(QObject *receiver, QEvent *event, const std::string &what)
{
    std::fprintf(stderr, "Uncaught exception in an event handler (%s): %s\n", describe(receiver, event).c_str(),
                 what.c_str());
    // By now the throwing frames are unwound, so the trace shows the callers of notify(), up to 64
    // frames.
    void *frames[64];
    const int count = ::backtrace(frames, 64);
    // The symbols go straight to the descriptor, past stdio's buffer; flushing first keeps the
    // message above its trace.
    std::fflush(stderr);
    ::backtrace_symbols_fd(frames, count, STDERR_FILENO);
}

} // namespace

Application::Application(int &argc, char **argv) : QApplication(argc, argv) {}

int Application::exceptions_stopped()
{
    return stopped.load();
}

// The catch order matters: bad_alloc is a std::exception and would get the general text if that
// clause came first.
bool Application::notify(QObject *receiver, QEvent *event)
{
    QString shown;
    try {
        return QApplication::notify(receiver, event);
    } catch (const KortavoError &e) {
        // Written for the user already.
        log_failure(receiver, event, type_name(typeid(e)) + ": " + e.what());
        shown = error_text::clean_error(e.text());
    } catch (const std::bad_alloc &e) {
        log_failure(receiver, event, type_name(typeid(e)) + ": " + e.what());
        shown = QStringLiteral("Faltou memória para concluir a operação.");
    } catch (const std::exception &e) {
        // A library's own text, usually English: the details stay in the log.
        log_failure(receiver, event, type_name(typeid(e)) + ": " + e.what());
        shown = QStringLiteral("Falha inesperada (os detalhes foram para o log).");
    } catch (...) {
        log_failure(receiver, event, "unknown exception");
        shown = QStringLiteral("Falha inesperada (os detalhes foram para o log).");
    }
    ++stopped;
    // A throw from publishing would itself leave notify(), so it is stopped here too; the count
    // above already includes the first failure.
    try {
        status_bus::publish("Erro: " + shown, status_bus::RED);
    } catch (...) {
        std::fprintf(stderr, "Could not show the failure in the status bar\n");
    }
    return false;
}

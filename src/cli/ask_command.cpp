/*
 * Implements the ask command: one question goes to an online AI and the reply is printed. The
 * question comes from the arguments or, when there are none, from standard input. It is sent in a
 * single blocking call, whose failures arrive as exceptions and become an error message and exit
 * status 1. Progress goes to standard error, leaving standard output with the reply alone.
 */
#include "cli/command.h"

#include "tools/ai_chat.h"
#include "tools/error_text.h"

#include <QFile>

#include <cstdio>

namespace {

const QString USAGE =
    "Uso: kortavo-cli ask [--provider gemini|openai|claude] [--system TEXTO] [--max-tokens N] [PERGUNTA...]\n\n"
    "Envia a pergunta a uma IA online e imprime a resposta.\n"
    "Sem PERGUNTA, lê a pergunta da entrada padrão.\n\n"
    "Opções:\n"
    "  --provider P     gemini (padrão), openai (ChatGPT) ou claude\n"
    "  --system TEXTO   instrução de sistema enviada antes da pergunta\n"
    "  --max-tokens N   tamanho máximo da resposta (ChatGPT e Claude; padrão 2000)\n\n"
    "As chaves vêm das configurações do aplicativo (⚙️ Configurações).\n"
    "O andamento sai na saída de erro; a resposta, na saída padrão.\n";

int fail(const QString &message)
{
    cli::print_err("Erro: " + message + "\n");
    return 1;
}

int run_ask(const QStringList &args)
{
    QString provider = "gemini";
    QString system;
    int max_tokens = ai_chat::DEFAULT_MAX_TOKENS;
    QStringList words;
    for (int i = 0; i < args.size(); ++i) {
        const QString &a = args[i];
        // An option in last place has no value, matches none of the first three branches and falls
        // through to the "--" one, whose message covers both cases.
        const bool has_value = i + 1 < args.size();
        if (a == "--provider" && has_value) {
            provider = args[++i].toLower();
        } else if (a == "--system" && has_value) {
            system = args[++i];
        } else if (a == "--max-tokens" && has_value) {
            bool ok = false;
            max_tokens = args[++i].toInt(&ok);
            // toInt() clears ok for text such as "2k" or a number too large for int; zero and
            // negatives parse, hence the second test.
            if (!ok || max_tokens < 1)
                return fail("--max-tokens precisa de um número inteiro positivo.");
        } else if (a == "--") {
            words += args.mid(i + 1);
            break;
        } else if (a.startsWith("--")) {
            return fail("opção não reconhecida ou sem valor: " + a + "\n\n" + USAGE);
        } else {
            words << a;
        }
    }
    if (provider != "gemini" && provider != "openai" && provider != "claude")
        return fail("provedor desconhecido: " + provider + " (use gemini, openai ou claude).");

    QString question = words.join(' ');
    // Tests the word list, not the joined text: an explicit empty argument is reported as an empty
    // question instead of waiting on standard input.
    if (words.isEmpty()) {
        QFile in;
        if (in.open(stdin, QIODevice::ReadOnly))
            question = QString::fromUtf8(in.readAll());
    }
    question = question.trimmed();
    if (question.isEmpty())
        return fail("escreva uma pergunta (como argumento ou pela entrada padrão).");

    std::vector<ai_chat::Message> messages;
    // The system message has to come before the user's; a blank one is left out.
    if (!system.trimmed().isEmpty())
        messages.push_back({"system", system});
    messages.push_back({"user", question});
    const ai_chat::Keys keys = ai_chat::keys_from_settings();
    try {
        const QString answer = ai_chat::complete(
            provider, keys, messages, [](const QString &line) { cli::print_err(line + "\n"); }, max_tokens);
        cli::print_out(answer + "\n");
        return 0;
    } catch (const std::exception &e) {
        const QString raw = QString::fromUtf8(e.what());
        QString message = error_text::friendly_error(raw);
        // The key check looks at the raw text, since the friendly one has been reworded.
        if (error_text::apikey_provider(raw))
            message += "\nSalve a chave no aplicativo, em ⚙️ Configurações.";
        return fail(message);
    }
}

const cli::Registration ask{{
    "ask",
    "pergunta a uma IA online (Gemini, ChatGPT ou Claude)",
    USAGE,
    run_ask,
}};

} // namespace

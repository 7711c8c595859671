/*
 * Asks a chain of models in turn for an answer and turns failures into short Portuguese messages.
 * generate builds one client and hands with_fallback a closure; with_fallback decides from an
 * exception's text whether to stop, wait and retry, or move to the next model, and reply_text then
 * turns the winning response into text or an error. Failures are sorted purely by substring
 * search, so the wording that the client puts into its exceptions is part of the contract. No
 * state is kept between calls.
 */
#include "tools/gemini_client.h"

#include "tools/http.h"
#include "tools/job_runner.h"

#include <QRegularExpression>

#include <algorithm>
#include <chrono>
#include <limits>
#include <map>

namespace gemini_client {

namespace {

// The search is case-sensitive, so callers pass text already lowered and needles written in lower
// case.
bool contains_any(const QString &lowered, std::initializer_list<const char *> needles)
{
    return std::any_of(needles.begin(), needles.end(),
                       [&](const char *n) { return lowered.contains(QLatin1String(n)); });
}

// Leaves out used-up credits on purpose, because with_fallback may retry a quota failure but must
// stop on a credits failure. An error starting "429 RESOURCE_EXHAUSTED" matches twice over once
// lowered.
bool is_plain_quota(const QString &lowered)
{
    return contains_any(lowered, {"quota", "429", "resource_exhausted"});
}

void report(const Progress &progress, const QString &line)
{
    if (progress)
        progress(line);
}

} // namespace

// Works on a copy, since replace edits in place. A name without "gemini-" comes back unchanged.
QString display_name(const QString &model)
{
    return QString(model).replace("gemini-", "Gemini ");
}

bool is_credits_error(const QString &error_text)
{
    return contains_any(error_text.toLower(), {"prepayment", "depleted"});
}

// Wider than is_plain_quota: it also accepts the credits words, so a caller that must tell the two
// apart has to ask is_credits_error first.
bool is_quota_error(const QString &error_text)
{
    const QString lowered = error_text.toLower();
    return is_plain_quota(lowered) || contains_any(lowered, {"prepayment", "depleted"});
}

bool is_quota_error(const std::exception &error)
{
    return is_quota_error(QString::fromUtf8(error.what()));
}

std::optional<int> _extract_retry_delay(const QString &error_text)
{
    // The character class swallows quotes, colons and blanks between the name and the number, so
    // both `retryDelay": "17s"` and `[retryDelay: 17s]` give 17. Only the leading digits are
    // captured: "3.5s" gives 3.
    static const QRegularExpression pattern(
        R"(retry.?delay['":\s]+(\d+))",
        QRegularExpression::CaseInsensitiveOption | QRegularExpression::DotMatchesEverythingOption);
    const QRegularExpressionMatch match = pattern.match(error_text);
    if (!match.hasMatch())
        return std::nullopt;
    bool ok = false;
    const qlonglong value = match.captured(1).toLongLong(&ok);
    // The capture holds nothing but digits, so the conversion can fail only by overflow.
    if (!ok)
        return std::numeric_limits<int>::max(); // absurdly long: the cap applies anyway
    // Clamped before narrowing: 3000000000 fits a qlonglong but not a 32-bit int, and becomes
    // 2147483647.
    return static_cast<int>(std::min<qlonglong>(value, std::numeric_limits<int>::max()));
}

// The first matching rule wins, so the order matters: key problems, then credits, then quota, then
// a lone "billing". A credits error that also carries "429" must meet the credits test before the
// quota test, or the user would be told to wait for nothing.
QString friendly_error(const QString &error_text)
{
    const QString lowered = error_text.toLower();
    if (contains_any(lowered, {"api key", "401", "permission"}))
        return "API key do Gemini inválida. Configure em ⚙️ Configurações.";
    const QString credits = "Seus créditos do Gemini acabaram.\n"
                            "Recarregue em https://aistudio.google.com/projects (billing) ou use o Whisper local (grátis).";
    if (contains_any(lowered, {"prepayment", "depleted"}))
        return credits;
    // The service's own quota text says "check your plan and billing details",
    // so "billing" alone means used-up credits only when no quota is named.
    if (is_plain_quota(lowered))
        return "Cota do Gemini esgotada. Espere alguns minutos ou use o Whisper local (grátis).";
    if (lowered.contains(QLatin1String("billing")))
        return credits;
    return error_text;
}

QString friendly_error(const std::exception &error)
{
    return friendly_error(QString::fromUtf8(error.what()));
}

CallPolicy generate_policy()
{
    CallPolicy policy;
    policy.attempt_text = [](const QString &display) { return "Processando com " + display + "..."; };
    policy.wait_text = [](int delay) { return QString("Cota atingida — aguardando %1s...").arg(delay); };
    // A missing delay and a delay of zero both end up as 0 here and become the 8 second default; a
    // suggestion of 17 is passed on as 17, uncapped.
    policy.retry_delay = [](const QString &text) {
        const int delay = _extract_retry_delay(text).value_or(0);
        return delay > 0 ? delay : DEFAULT_QUOTA_WAIT_S;
    };
    policy.nothing_tried = "Falha ao gerar conteúdo com Gemini.";
    return policy;
}

// The outer loop walks models and the inner one repeats a single model, so a break inside the try
// or the handlers means "next model" and a throw ends the whole walk. Rethrowing with a bare throw
// keeps the exception's original type for the caller.
gemini::Response with_fallback(const CallPolicy &policy,
                               const std::function<gemini::Response(const std::string &model)> &attempt,
                               const Progress &progress, const Sleeper &sleeper)
{
    const Sleeper sleep = sleeper ? sleeper : Sleeper([](int seconds) { job::sleep_or_throw(std::chrono::seconds(seconds)); });
    std::vector<std::string> models = policy.models;
    if (models.empty())
        models.assign(MODELS_FALLBACK.begin(), MODELS_FALLBACK.end());
    std::exception_ptr last_error;
    for (const std::string &model : models) {
        for (int n = 0; n < policy.attempts_per_model; ++n) {
            // Checked before each attempt, so a job cancelled during the previous request does not
            // start another.
            job::current().throw_if_cancelled();
            if (policy.attempt_text)
                report(progress, policy.attempt_text(display_name(QString::fromStdString(model))));
            try {
                gemini::Response response = attempt(model);
                // A rejected reply leaves last_error alone. If an earlier model failed on quota
                // and the later ones are rejected, the caller gets that quota error; with no
                // failure at all it gets nothing_tried.
                if (policy.accept && !policy.accept(response))
                    break; // answered, but not with what was asked: the next model
                return response;
            } catch (const JobCancelled &) {
                // Handled ahead of the general case so that a cancel is never sorted by its text
                // or remembered as a model's failure.
                throw;
            } catch (const std::exception &e) {
                last_error = std::current_exception();
                const QString text = QString::fromUtf8(e.what());
                // Tested before the quota rule, because a credits error may also contain "429" and
                // would otherwise be waited on and retried.
                if (is_credits_error(text))
                    throw;
                if (!is_plain_quota(text.toLower())) {
                    if (policy.other_errors_move_on)
                        break;
                    throw;
                }
                // No wait after the last attempt, as no retry follows it. With two attempts per
                // model, n = 0 waits and n = 1 moves on.
                if (!policy.wait_on_quota || n + 1 >= policy.attempts_per_model)
                    break; // quota: the next model
                const int delay = policy.retry_delay ? policy.retry_delay(text) : DEFAULT_QUOTA_WAIT_S;
                if (policy.wait_text)
                    report(progress, policy.wait_text(delay));
                // A suggested 45 seconds sleeps 30. A cancel thrown from here leaves the function
                // directly, since an exception raised inside a handler is not caught by its
                // sibling handlers.
                sleep(std::min(delay, MAX_QUOTA_WAIT_S));
            }
        }
    }
    if (last_error)
        std::rethrow_exception(last_error);
    throw KortavoError(policy.nothing_tried);
}

QString generate(const QString &api_key, const gemini::Contents &contents, const Progress &progress,
                 const Sleeper &sleeper)
{
    const QString key = api_key.trimmed();
    if (key.isEmpty())
        throw KortavoError("[APIKEY:gemini] API key do Gemini não configurada.");
    const gemini::Client client(key.toStdString());
    // reply_text runs after the walk has ended, so a refused prompt is reported at once and is not
    // tried on the other models.
    const gemini::Response response = with_fallback(
        generate_policy(), [&](const std::string &model) { return client.generate_content(model, contents); },
        progress, sleeper);
    return reply_text(response);
}

namespace {

QString reason_text(const std::string &reason)
{
    static const std::map<std::string, const char *> names = {
        {"SAFETY", "conteúdo considerado sensível"},
        {"RECITATION", "trecho protegido por direitos autorais"},
        {"PROHIBITED_CONTENT", "conteúdo proibido"},
        {"BLOCKLIST", "termos bloqueados"},
        {"SPII", "dados pessoais sensíveis"},
        {"IMAGE_SAFETY", "imagem considerada sensível"},
        {"LANGUAGE", "idioma não suportado"},
        {"MALFORMED_FUNCTION_CALL", "resposta malformada"},
        {"OTHER", "motivo não informado"},
    };
    // An unknown code gets the generic wording but stays visible in the parentheses, so new
    // reasons can still be recognised: SAFETY gives "conteúdo considerado sensível (SAFETY)".
    const auto it = names.find(reason);
    const QString name = it != names.end() ? QString::fromUtf8(it->second) : QStringLiteral("motivo não informado");
    return name + " (" + QString::fromStdString(reason) + ")";
}

} // namespace

QString reply_text(const gemini::Response &response)
{
    if (!response.block_reason.empty())
        throw KortavoError("O Gemini recusou o pedido: " + reason_text(response.block_reason) + ".");
    const QString text = QString::fromStdString(response.text()).trimmed();
    // Any text wins over the finish reason, so an answer cut off midway is returned as far as it
    // got. The candidates test also guards the front() call below.
    if (!text.isEmpty() || response.candidates.empty())
        return text;
    const std::string &finish = response.candidates.front().finish_reason;
    // Reasons outside this list count as an interruption, including ones unknown to reason_text.
    // MAX_TOKENS without text is accepted and returns an empty string.
    if (!finish.empty() && finish != "STOP" && finish != "MAX_TOKENS" && finish != "FINISH_REASON_UNSPECIFIED")
        throw KortavoError("O Gemini interrompeu a resposta: " + reason_text(finish) + ".");
    return text;
}

gemini::FileHandle upload_file(const QString &api_key, const std::filesystem::path &path)
{
    const gemini::Client client(api_key.trimmed().toStdString());
    return client.upload_file(path);
}

} // namespace gemini_client

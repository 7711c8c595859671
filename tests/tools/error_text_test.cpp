/*
 * Pins how raw error text, from tools, Python or the system, is turned into the Portuguese message
 * a user reads. Markers in square brackets at the head of a text carry an API key provider or a
 * component id; one group of checks reads them back and strips them from the visible text. The
 * others pass whole errors through friendly_error, which picks a message by what the text contains
 * and otherwise hands back the cleaned text. The expected strings are the exact wording, so
 * rewording a message means changing it here too.
 */
#include "tools/error_text.h"

#include <gtest/gtest.h>

namespace {

TEST(ErrorText, MarkersAreFoundAndCleaned)
{
    const QString key = "[APIKEY:openai] Configure a chave da OpenAI (ChatGPT).";
    EXPECT_EQ(error_text::clean_error(key), "Configure a chave da OpenAI (ChatGPT).");
    EXPECT_EQ(error_text::apikey_provider(key), "openai");
    // A marker of one kind must not answer for the other: this text names a provider, so there is
    // no component.
    EXPECT_EQ(error_text::component_id(key), std::nullopt);

    // Both markers may stand together, with spaces or a tab around them. All of that is stripped,
    // leaving only "Falta tudo", and each lookup still finds its own marker.
    const QString both = "  [COMPONENTE:transcricao-local]\t[APIKEY:gemini]  Falta tudo  ";
    EXPECT_EQ(error_text::clean_error(both), "Falta tudo");
    EXPECT_EQ(error_text::component_id(both), "transcricao-local");
    EXPECT_EQ(error_text::apikey_provider(both), "gemini");

    // The marker comes without a trailing space, so the caller adds the one before the message.
    EXPECT_EQ(error_text::apikey_marker("anthropic") + " x", "[APIKEY:anthropic] x");
    EXPECT_EQ(error_text::component_id(error_text::component_marker("clonar-voz")), "clonar-voz");
    // A marker needs its exact shape.
    EXPECT_EQ(error_text::apikey_provider("[APIKEY:open ai] x"), std::nullopt);
}

TEST(ErrorText, FriendlyErrorRulesInOrder)
{
    struct Case {
        const char *raw;
        const char *starts_with;
    };
    // Several texts fit more than one rule, so precedence matters. "ffmpeg: Connection timed out"
    // must give the timeout message, neither the general connection one nor the general FFmpeg
    // failure that "ffmpeg exited with code 1" gets.
    const Case cases[] = {
        {"HTTPSConnectionPool: Failed to resolve 'generativelanguage.googleapis.com'", "Sem conexão com a internet (falha de DNS).\n"},
        {"[Errno -3] Temporary failure in name resolution", "Sem conexão com a internet"},
        {"ffmpeg: Connection timed out", "A conexão demorou demais e expirou.\n"},
        {"ReadTimeoutError: read timeout=30", "A conexão demorou demais"},
        {"SSL: CERTIFICATE_VERIFY_FAILED", "Não consegui me conectar ao servidor.\n"},
        {"Connection reset by peer", "Não consegui me conectar"},
        {"ERROR: Could not copy Chrome cookie database", "O navegador travou os cookies"},
        {"Failed to decrypt with DPAPI", "O navegador travou os cookies"},
        {"ffmpeg: out.mp4: No such file or directory", "O arquivo de entrada não foi encontrado. Selecione de novo."},
        {"FFmpeg: output folder does not exist", "O arquivo de entrada não foi encontrado."},
        {"moov atom not found — Invalid data found when processing input", "O arquivo de vídeo/áudio parece corrompido"},
        {"ffmpeg exited with code 1", "Falha ao processar o vídeo/áudio.\nConfira"},
        {"OSError: [Errno 28] No space left on device", "Sem espaço no disco."},
        {"[Errno 13] Permission denied: '/x'", "Sem permissão pra salvar aqui"},
        {"[WinError 53] network path", "Sem permissão pra salvar aqui"},
        {"[WinError 32] The process cannot access the file because it is being used by another process",
         "O arquivo está aberto em outro programa.\nFeche-o"},
        {"RuntimeError: CUDA error", "Faltou memória pra processar"},
        {"Unable to allocate 3 GiB of memory", "Faltou memória"},
        {"Could not open audio device", "Não encontrei o microfone / dispositivo de áudio."},
        {"ModuleNotFoundError: No module named 'faster_whisper'", "Um componente necessário não está instalado.\nBaixe em ⚙️ Configurações → Componentes."},
        {"429 RESOURCE_EXHAUSTED", "A cota grátis da IA esgotou por agora."},
        {"Quota exceeded for metric", "A cota grátis da IA esgotou"},
    };
    for (const Case &c : cases) {
        const QString got = error_text::friendly_error(QString::fromUtf8(c.raw));
        // Only the opening is compared, so advice after it can change freely. An entry ending in
        // \n also fixes where the first line stops.
        EXPECT_TRUE(got.startsWith(QString::fromUtf8(c.starts_with))) << c.raw << " -> " << got.toStdString();
    }
}

TEST(ErrorText, FileNamesAndAddressesInTheTextDoNotDecideTheMessage)
{
    struct Case {
        const char *raw;
        const char *expected_start;
    };
    // Each path hides a word that would select another message: "timeout" as a folder, "cuda" as a
    // folder, and 429 inside IMG_4290.
    const Case cases[] = {
        // A temporary folder's random name with "ssl" in it.
        {"Não consegui processar esse áudio: /tmp/kortavo-home-JsslOu/lixo.wav: Invalid data found when processing input",
         "O arquivo de vídeo/áudio parece corrompido"},
        {"ffmpeg: /home/ana/timeout/clip.mp4: No such file or directory", "O arquivo de entrada não foi encontrado."},
        {"ffmpeg: C:\\Users\\ssl\\video.mp4: Invalid data found when processing input",
         "O arquivo de vídeo/áudio parece corrompido"},
        // Nothing is known of this failure: it comes back as it is.
        {"Não consegui ler /fotos/cuda/IMG_4290.png", "Não consegui ler /fotos/cuda/IMG_4290.png"},
        // The failure itself is still read beside an address.
        {"Failed to connect to https://api.openai.com/v1/ssl: Connection refused", "Não consegui me conectar ao servidor."},
    };
    for (const Case &c : cases) {
        const QString got = error_text::friendly_error(QString::fromUtf8(c.raw));
        // For the unknown failure the expected start is the entire input, so nothing may be put
        // before it or altered.
        EXPECT_TRUE(got.startsWith(QString::fromUtf8(c.expected_start))) << c.raw << " -> " << got.toStdString();
    }
}

TEST(ErrorText, UnmatchedTextComesBackCleanedInItsOwnCase)
{
    // The capitals must survive: a lowercased copy made for matching cannot be what is returned.
    EXPECT_EQ(error_text::friendly_error("  [APIKEY:gemini] Chave Recusada pelo Servidor  "), "Chave Recusada pelo Servidor");
    EXPECT_EQ(error_text::friendly_error(""), "");
}

} // namespace

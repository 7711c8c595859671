/*
 * Holds the fixed tables of tools that the sidebar and the home screen show, and the text matching
 * behind the sidebar's search. The tables live in function-local statics, so each is built on its
 * first call and callers then share it by const reference. A tool is tied across the tables by its
 * view_id, so an id changed in one has to be changed in the other. For a search, search_text gives
 * the normalised text of an item and matches compares it with what was typed, normalising only the
 * query.
 */
#include "ui/catalog.h"

#include <QStringList>

namespace catalog {

// The strings follow the order of SidebarItem's fields: view_id, icon, label, keywords. The
// initialisation is positional, so swapping two of them would still compile. Keywords may carry
// accents, because search_text passes them through _norm.
const QVector<Section> &SECTIONS()
{
    // A static local is initialised once, even with concurrent callers, and lives until the
    // program ends, so references into it stay valid.
    static const QVector<Section> sections = {
        {"ÁUDIO & VOZ",
         {
             {"live_analyzer", "🎥", "Analisar Live/Aula",
              "transcrever live longa, resumo do que importa, chat com ia sobre o conteudo, perguntar sobre a live aula reuniao"},
             {"audio_to_text", "🎙️", "Áudio → Texto",
              "transcreva áudios com IA, transcrição, fala em texto"},
             {"tts", "🔊", "Texto → Voz",
              "narração, vozes naturais, locução, TTS"},
             {"voice_clone", "🗣️", "Clonar Voz",
              "clonar voz, copiar voz, gravar voz"},
             {"meeting", "🎯", "Reuniões",
              "transcrever reunião meet zoom ao vivo, resumo"},
             {"recorder", "⏺️", "Gravador Rápido",
              "gravar áudio e transcrever na hora"},
         }},
        {"VÍDEO",
         {
             {"screen_recorder", "🎥", "Gravar Tela",
              "gravar tela do computador, screencast, screen recorder, tutorial, region selecionar area mp4"},
             {"video_to_audio", "🎬", "Vídeo → Áudio",
              "extrair áudio mp3 de vídeo, aumentar volume"},
             {"youtube", "▶️", "Baixar YouTube",
              "baixar vídeo ou áudio do youtube, download"},
             {"video_editor", "🎞️", "Editor de Vídeo",
              "cortar juntar vídeos, trocar remover áudio"},
             {"auto_cuts", "✂️", "Cortes Automáticos",
              "ia corta melhores momentos, legenda tiktok reels"},
             {"subtitler", "💬", "Legendar Vídeo",
              "legenda automática, fonte cor posição"},
             {"video_gen", "🎬", "Gerar Vídeo IA",
              "criar vídeo com ia, roteiro imagens kling"},
             {"slideshow", "📸", "Fotos → Vídeo",
              "criar video com fotos passando, transicoes, slideshow, reels stories musica"},
             {"video_embed", "🌐", "Vídeo → Embed",
              "hospedar vídeo, código embed pra site, iframe"},
         }},
        {"IMAGEM",
         {
             {"character", "🧑‍🎨", "Criador de Personagem",
              "rosto em vários ângulos e expressões, avatar"},
             {"image_compressor", "🗜️", "Comprimir",
              "reduzir tamanho de imagem, comprimir foto leve site"},
             {"image_recolor", "🎨", "Recolorir",
              "mudar cor de png e ícones"},
             {"bg_remover", "✂️", "Remover Fundo",
              "fundo transparente, tirar fundo, logo png"},
             {"ocr", "📝", "OCR — Imagem p/ Texto",
              "extrair texto de imagem, print, foto"},
         }},
        {"UTILIDADES",
         {
             {"pdf_summary", "📄", "Resumir PDF",
              "resumo de pdf com ia, documento"},
             {"qrcode", "🔳", "QR Code",
              "gerar qr code de link wifi texto"},
             {"diagnostics", "🩺", "Diagnóstico de Áudio",
              "testar microfone e saída de som"},
             {"system_monitor", "📊", "Monitor do PC",
              "cpu ram disco, o que está travando, diagnóstico"},
             {"disk_analyzer", "💾", "Otimizar Disco",
              "liberar espaço, maiores arquivos e pastas, limpar disco cheio, deletar"},
         }},
    };
    return sections;
}

// Repeats the ids of SECTIONS in the same order, with a visible description in place of the search
// keywords, and adds "history", which the sidebar takes from BOTTOM_ITEMS. The texts are separate
// copies: "ocr" is "OCR" here but "OCR — Imagem p/ Texto" in SECTIONS, so a new wording has to be
// made in both.
const QVector<Category> &CATEGORIES()
{
    static const QVector<Category> categories = {
        {"🎙️ Áudio & Voz",
         {
             {"live_analyzer", "🎥", "Analisar Live/Aula", "Transcreve, resume e responde sobre a live"},
             {"audio_to_text", "🎙️", "Áudio → Texto", "Transcreva áudios com IA"},
             {"tts", "🔊", "Texto → Voz", "Narração com vozes naturais"},
             {"voice_clone", "🗣️", "Clonar Voz", "Clone uma voz e faça ela falar"},
             {"meeting", "🎯", "Reuniões", "Grava, transcreve e resume"},
             {"recorder", "⏺️", "Gravador Rápido", "Grave e transcreva na hora"},
         }},
        {"🎬 Vídeo",
         {
             {"screen_recorder", "🎥", "Gravar Tela", "Tela cheia ou área — sai em MP4"},
             {"video_to_audio", "🎬", "Vídeo → Áudio", "Extraia áudio em MP3 e mais"},
             {"youtube", "▶️", "Baixar YouTube", "Vídeo ou áudio + transcrição"},
             {"video_editor", "🎞️", "Editor de Vídeo", "Corte, junte e mude áudio"},
             {"auto_cuts", "✂️", "Cortes Automáticos", "IA corta e legenda estilo TikTok"},
             {"subtitler", "💬", "Legendar Vídeo", "Legendas com fonte, cor e posição"},
             {"video_gen", "🎬", "Gerar Vídeo IA", "Ideia → roteiro → imagens → vídeo"},
             {"slideshow", "📸", "Fotos → Vídeo", "Fotos com transições, zoom e música"},
             {"video_embed", "🌐", "Vídeo → Embed", "Hospede e cole em qualquer site"},
         }},
        {"🖼️ Imagem",
         {
             {"character", "🧑‍🎨", "Criador de Personagem", "Vídeo → rosto em vários ângulos"},
             {"image_compressor", "🗜️", "Comprimir", "Reduza tamanho sem perder qualidade"},
             {"image_recolor", "🎨", "Recolorir", "Mude cores de PNGs e ícones"},
             {"bg_remover", "✂️", "Remover Fundo", "Fundo transparente automático"},
             {"ocr", "📝", "OCR", "Extraia texto de imagens"},
         }},
        {"🧰 Utilidades",
         {
             {"pdf_summary", "📄", "Resumir PDF", "Resumo inteligente com IA"},
             {"qrcode", "🔳", "QR Code", "Gere QR de links, textos e Wi-Fi"},
             {"diagnostics", "🩺", "Diagnóstico de Áudio", "Teste saídas e microfones"},
             {"system_monitor", "📊", "Monitor do PC", "CPU, RAM e o que está travando"},
             {"disk_analyzer", "💾", "Otimizar Disco", "Maiores arquivos e pastas — libere espaço"},
             {"history", "🕘", "Histórico", "Arquivos gerados recentemente"},
         }},
    };
    return categories;
}
const SidebarItem &HOME_ITEM()
{
    static const SidebarItem item{"home", "🏠", "Início", {}};
    return item;
}

const QVector<SidebarItem> &BOTTOM_ITEMS()
{
    static const QVector<SidebarItem> items = {
        {"history", "🕘", "Histórico", {}},
        {"settings", "⚙️", "Configurações", {}},
    };
    return items;
}

// "Ç" first becomes "ç", then "c" plus a cedilla mark, and the loop keeps the "c": "Configurações"
// ends up as "configuracoes". Both sides of a comparison have to go through here, or an accent on
// one side would prevent the match.
QString _norm(const QString &text)
{
    const QString decomposed = text.toLower().normalized(QString::NormalizationForm_KD);
    QString out;
    // The loop only drops characters, so the decomposed length is an upper bound.
    out.reserve(decomposed.size());
    for (QChar ch : decomposed) {
        // Combining marks have a non-zero class. The halves of an emoji's surrogate pair report
        // class 0, so the pair is kept whole.
        if (ch.combiningClass() != 0)
            continue;
        out.append(ch);
    }
    return out;
}

// The space keeps the label's last word from fusing with the first keyword: for "tts" the result
// starts with "texto → voz narracao, vozes naturais".
QString search_text(const SidebarItem &item)
{
    return _norm(item.label + " " + item.keywords);
}

// Expects search_text to be normalised already: a raw "Áudio" would not match the query "audio".
// Word order and punctuation count. "com ia" finds "audio_to_text", while "ia transcricao" does
// not, because the text there reads "ia, transcricao".
bool matches(const QString &search_text, const QString &raw_query)
{
    const QString query = _norm(raw_query.trimmed());
    // Emptiness is tested after trimming and normalising, so a query of spaces alone also lets
    // every item through.
    return query.isEmpty() || search_text.contains(query);
}

} // namespace catalog

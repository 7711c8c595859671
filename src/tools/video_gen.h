#pragma once

#include <QString>
#include <QStringList>

#include <array>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tools/ai_chat.h"
#include "tools/gemini_service.h"

// The AI video pipeline of "Gerar Vídeo IA": an idea becomes a storyboard (a
// text AI writes the scenes), each scene a still (an image AI draws it, keeping
// the look of reference pictures), each still a clip (Kling animates it, see
// kling_video.h) and the clips one MP4 (FFmpeg). Every call blocks: run it on a
// worker thread (VideoGenerator does). Failures throw KortavoError with the
// Portuguese text the user reads.
namespace video_gen {

// One scene of a storyboard. A field the model left out is empty; nothing here
// treats a missing field as an error.
struct Scene {
    QString titulo;        // short Portuguese title
    QString image_prompt;  // detailed English prompt of the still
    QString motion_prompt; // English description of the motion
};

// API keys by name: "gemini", "openai", "anthropic" (a missing one is empty).
using Keys = ai_chat::Keys;
using Progress = std::function<void(const QString &line)>;

// The Gemini image models, tried in this order.
inline constexpr std::array<const char *, 2> IMAGE_MODELS = {"gemini-3.1-flash-image", "gemini-2.5-flash-image"};

inline constexpr int CHAT_TIMEOUT_S = 60;
inline constexpr int IMAGE_TIMEOUT_S = 120;
inline constexpr int IMAGE_EDIT_TIMEOUT_S = 180;
// OpenAI prompts are cut to this many characters.
inline constexpr int OPENAI_PROMPT_LIMIT = 4000;
// At most this many reference pictures go to OpenAI's image edits.
inline constexpr int OPENAI_MAX_REFERENCES = 4;
inline constexpr const char *OPENAI_IMAGE_MODEL = "gpt-image-1";
inline constexpr const char *OPENAI_IMAGE_SIZE = "1536x1024";
// A storyboard wants some invention: a warmer temperature than a chat answer.
inline constexpr double STORYBOARD_TEMPERATURE = 0.8;
inline constexpr int CLAUDE_MAX_TOKENS = 2000;

// The tool name of the history entries of generated videos.
inline constexpr const char *HISTORY_TOOL = "Gerar Vídeo IA";

// Documents/Kortavo/Vídeos IA: scene stills, clips, joined videos and the
// joins' temporary list files.
std::filesystem::path output_dir();

// The storyboard prompt with "{n}", "{style_line}" and "{idea}" to fill.
extern const char *const STORYBOARD_PROMPT;
QString _storyboard_prompt(const QString &idea, int n_scenes, const QString &style);

// Asks the text AI of `provider` ("gemini" unless "openai" or "claude", in any
// case) for `n_scenes` scenes of the idea and returns them in the model's
// order, however many it wrote. Throws when none came back.
std::vector<Scene> storyboard(const QString &idea, int n_scenes = 3, const QString &style = {},
                              const QString &provider = "gemini", const Keys &keys = {},
                              const Progress &progress = {});

QString _llm_text(const QString &provider, const Keys &keys, const QString &prompt, const Progress &progress);
QString _openai_chat(const QString &key, const QString &prompt, const Progress &progress);
QString _claude_chat(const QString &key, const QString &prompt, const Progress &progress);

// The JSON object in a model's reply: the whole text without Markdown fences,
// else the stretch from the first "{" to the last "}".
nlohmann::json _extract_json(const QString &text);
// The "scenes" array of a storyboard reply as scenes (empty when absent).
std::vector<Scene> _scenes_of(const nlohmann::json &reply);

// Draws the still of a prompt into `output` with Gemini, or with OpenAI when
// `provider` is "openai". Reference paths that are empty or name no file are
// dropped; the rest make the model keep their people and products alike. The
// image is written under a temporary name and renamed, so a failure leaves an
// earlier file at `output` as it was. Returns `output`.
QString generate_image(const QString &prompt, const QString &output, const QString &provider = "gemini",
                       const Keys &keys = {}, const QStringList &reference_images = {},
                       const Progress &progress = {});

QString _gemini_image(const QString &key, const QString &prompt, const QString &output,
                      const QStringList &references, const Progress &progress);
QString _openai_image(const QString &key, const QString &prompt, const QString &output,
                      const QStringList &references, const Progress &progress);
// The image-edit request (multipart: model, prompt, size, up to four
// "image[]" files); returns the parsed reply.
nlohmann::json _openai_multipart(const QString &key, const QString &prompt, const QStringList &references);
// The bytes of the first inline image of a reply, over all candidates.
std::optional<std::string> _first_image_bytes(const gemini::Response &response);

// The first `count` characters (code points, so an emoji is never cut in half).
QString _first_chars(const QString &text, int count);

// Splits a pasted script into scenes at "CENA <n>" headers (any case, an
// optional title after "-", "—" or ":"), or at blank lines when it has none.
// Scenes carry titulo and motion_prompt.
std::vector<Scene> parse_script(const QString &script);

// The concat demuxer's list of clips: one "file '<path>'" line each, with
// forward slashes on Windows and every "'" written as '\'' so that a quote in
// a name cannot end the path early.
QString _concat_list(const QStringList &clips);

// Joins the clips, in order, into one H.264 MP4 at `output` and returns it.
QString concat(const QStringList &clips, const QString &output);

} // namespace video_gen

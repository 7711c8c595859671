#pragma once

// Every key of config.json, each beside the default its readers use.
namespace settings {

inline constexpr const char *THEME = "theme";
inline constexpr const char *THEME_DEFAULT = "dark";

// Credentials: stored protected for the user account, handed out plain.
inline constexpr const char *GEMINI_API_KEY = "gemini_api_key";
inline constexpr const char *OPENAI_API_KEY = "openai_api_key";
inline constexpr const char *ANTHROPIC_API_KEY = "anthropic_api_key";
inline constexpr const char *KLING_ACCESS_KEY = "kling_access_key";
inline constexpr const char *KLING_SECRET_KEY = "kling_secret_key";
// The account token of the user's kortavo-host video server.
inline constexpr const char *EMBED_TOKEN = "embed_token";

// Base addresses of the online AI services (a gateway or a test fake may stand in).
inline constexpr const char *GEMINI_BASE_URL = "gemini_base_url";
inline constexpr const char *GEMINI_BASE_URL_DEFAULT = "https://generativelanguage.googleapis.com";
inline constexpr const char *OPENAI_BASE_URL = "openai_base_url";
inline constexpr const char *OPENAI_BASE_URL_DEFAULT = "https://api.openai.com";
inline constexpr const char *ANTHROPIC_BASE_URL = "anthropic_base_url";
inline constexpr const char *ANTHROPIC_BASE_URL_DEFAULT = "https://api.anthropic.com";
// Kling's servers for callers outside China.
inline constexpr const char *KLING_BASE_URL = "kling_base_url";
inline constexpr const char *KLING_BASE_URL_DEFAULT = "https://api-singapore.klingai.com";

// The user's kortavo-host video server, e.g. "https://videos.example.com"
// (no default: each user runs their own).
inline constexpr const char *EMBED_SERVER_URL = "embed_server_url";

inline constexpr const char *TRANSCRIBE_PROVIDER_LABEL = "transcribe_provider_label";
inline constexpr const char *MEETING_PROVIDER_LABEL = "meeting_provider_label";
inline constexpr const char *PROVIDER_LABEL_DEFAULT = "🤖 Gemini AI — melhor qualidade (online)";

inline constexpr const char *MEETING_AI_CLEANUP = "meeting_ai_cleanup";
inline constexpr bool MEETING_AI_CLEANUP_DEFAULT = false;
inline constexpr const char *RECORDER_AUTO_TRANSCRIBE = "recorder_auto_transcribe";
inline constexpr bool RECORDER_AUTO_TRANSCRIBE_DEFAULT = true;

inline constexpr const char *TTS_VOICE = "tts_voice";
inline constexpr const char *TTS_VOICE_DEFAULT = "Kore";

// Folder settings; their defaults depend on the home folder (see config.h).
inline constexpr const char *TTS_OUTPUT_DIR = "tts_output_dir";
inline constexpr const char *YOUTUBE_OUTPUT_DIR = "youtube_output_dir";
inline constexpr const char *SCREEN_REC_DIR = "screen_rec_dir";
inline constexpr const char *TRANSCRIPT_BACKUP_DIR = "transcript_backup_dir"; // empty: default folder

// The FFmpeg executable; empty: beside the program, then PATH.
inline constexpr const char *FFMPEG_PATH = "ffmpeg_path";

inline constexpr const char *WELCOME_SHOWN = "welcome_shown";
inline constexpr bool WELCOME_SHOWN_DEFAULT = false;

// The component runtime (a relocatable CPython 3.11) and the package index
// that pip installs the local AI engines from.
inline constexpr const char *COMPONENT_RUNTIME_URL = "component_runtime_url";
inline constexpr const char *COMPONENT_RUNTIME_URL_DEFAULT =
    "https://github.com/astral-sh/python-build-standalone/releases/download/20240814/"
    "cpython-3.11.9%2B20240814-x86_64-unknown-linux-gnu-install_only_stripped.tar.gz";
inline constexpr const char *COMPONENT_RUNTIME_SHA256 = "component_runtime_sha256";
inline constexpr const char *COMPONENT_RUNTIME_SHA256_DEFAULT =
    "daa487c7e73005c4426ac393273117cf0e2dc4ab9b2eeda366e04cd00eea00c9";
inline constexpr const char *COMPONENT_INDEX_URL = "component_index_url";
inline constexpr const char *COMPONENT_INDEX_URL_DEFAULT = "https://pypi.org/simple";

// The video site's main web domain and short-link domain, the ones whose
// links the download screen accepts (comma-separated).
inline constexpr const char *YOUTUBE_DOMAINS = "youtube_domains";
inline constexpr const char *YOUTUBE_DOMAINS_DEFAULT = "youtube.com,youtu.be";

// Where the Whisper engine downloads its weights from.
inline constexpr const char *HF_ENDPOINT = "hf_endpoint";
inline constexpr const char *HF_ENDPOINT_DEFAULT = "https://huggingface.co";

} // namespace settings

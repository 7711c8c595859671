#pragma once

#include <QString>

#include <filesystem>

// Makes the current test HOME look like one where "transcricao-local" was
// installed: the component runtime and libs of a stand-in engine (installed
// once per test program from the offline fixture), linked into
// ~/.velunor_tools. The stand-in "downloads" weights into
// ~/.cache/huggingface/hub and logs every call to ~/whisper_calls.jsonl.
void install_whisper_standin();

// The same for any component id: its stand-in packages (see
// component_fixture.py) installed once per test program, linked into the
// current HOME. The rembg stand-in logs to ~/rembg_calls.jsonl.
void install_component_standin(const QString &id);

// Speech made by espeak-ng into a WAV file.
std::filesystem::path espeak_wav(const std::filesystem::path &file, const QString &text);

#pragma once

#include <QString>

#include <functional>
#include <memory>

class EngineHost;

// The local Whisper engine as its callers hold it: one engine-host process
// with one loaded model, reused between jobs and loaded again only when
// another size is asked for. Blocking; call it from a job's worker thread
// (a cancel of the job kills the host).
class WhisperModel {
public:
    using Progress = std::function<void(const QString &line)>;

    WhisperModel();
    ~WhisperModel();
    WhisperModel(const WhisperModel &) = delete;
    WhisperModel &operator=(const WhisperModel &) = delete;

    // Makes `size` the loaded model unless it already is. While weights that
    // are not in the cache download, `progress` gets "Baixando modelo ..."
    // lines every half second; with `announce` it also gets "Carregando
    // modelo ..." before a load of cached weights. Throws KortavoError (the
    // component marker when the local engine is not installed at all).
    void load(const QString &size, const Progress &progress = {}, bool announce = true);

    // The size loaded now; empty before the first load or after a failure.
    QString loaded_size() const { return loaded_size_; }

    // The host that serves the loaded model's requests.
    EngineHost &host() { return *host_; }

    // The name the engine knows a size by ("large" is the large-v3 weights).
    static QString engine_size(const QString &size);
    // The weights folder of a size in the Hugging Face cache.
    static QString _repo_name(const QString &size);
    // The message of a run that needs the local engine where there is none.
    static QString component_missing();

private:
    std::unique_ptr<EngineHost> host_;
    QString loaded_size_;
};

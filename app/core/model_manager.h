#pragma once

#include "app/platform/gemini_client.h"

#include <functional>
#include <memory>

class QWidget;
class SettingsManager;

// Holds the one model handle of the running program, made lazily from the API
// key in the settings and shared with the transcription workers.
class ModelManager {
public:
    explicit ModelManager(SettingsManager *settings);

    // True when a handle exists on return. Otherwise the user has been told why
    // in a critical message box with `parent_widget` as its parent. An existing
    // handle is reused as it is, unless the key has been deleted since: then it
    // is dropped and the user is told that the key is missing.
    bool ensure_model(QWidget *parent_widget = nullptr);
    std::shared_ptr<GenerativeModel> get_model() const;
    // The next ensure_model makes a new handle from the key then stored.
    void reset_model();

    static const QString MODEL_NAME;  // "models/gemini-2.5-flash"
    static GenerationConfig default_generation_config();
    static QList<SafetySetting> safety_settings();

    // Makes a handle from a key; throws on failure. The default configures a
    // GeminiClient and creates the model. Tests replace it to count creations.
    using ModelFactory = std::function<std::shared_ptr<GenerativeModel>(const QString &api_key)>;
    static std::shared_ptr<GenerativeModel> create_gemini_model(const QString &api_key);
    void set_model_factory(ModelFactory factory) { _factory = std::move(factory); }

    SettingsManager *settings;  // not owned; only api_key is read

private:
    std::shared_ptr<GenerativeModel> gen_model;
    ModelFactory _factory = &ModelManager::create_gemini_model;
};

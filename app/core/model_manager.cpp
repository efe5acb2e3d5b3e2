#include "app/core/model_manager.h"

#include "app/core/settings_manager.h"
#include "app/utils/constants.h"
#include "app/utils/diagnostics.h"

#include <QMessageBox>

const QString ModelManager::MODEL_NAME = QStringLiteral("models/gemini-2.5-flash");

ModelManager::ModelManager(SettingsManager *settings) : settings(settings) {}

GenerationConfig ModelManager::default_generation_config() {
    GenerationConfig cfg;
    cfg.temperature = 0.2;
    cfg.top_p = 0.95;
    cfg.top_k = 40;
    cfg.max_output_tokens = 10000;
    cfg.response_mime_type = QStringLiteral("text/plain");
    return cfg;
}

QList<SafetySetting> ModelManager::safety_settings() {
    const QString threshold = QStringLiteral("BLOCK_LOW_AND_ABOVE");
    return {{QStringLiteral("HARM_CATEGORY_HARASSMENT"), threshold},
            {QStringLiteral("HARM_CATEGORY_HATE_SPEECH"), threshold},
            {QStringLiteral("HARM_CATEGORY_SEXUALLY_EXPLICIT"), threshold},
            {QStringLiteral("HARM_CATEGORY_DANGEROUS_CONTENT"), threshold}};
}

std::shared_ptr<GenerativeModel> ModelManager::create_gemini_model(const QString &api_key) {
    GeminiClient client;
    client.configure(api_key);
    return client.create_model(MODEL_NAME, default_generation_config(), safety_settings());
}

bool ModelManager::ensure_model(QWidget *parent_widget) {
    const QString api_key = settings ? settings->api_key : QString();
    // A handle outlives the key it was made with only while there is a key: once
    // the user has deleted it, nothing more is sent in their name.
    if (gen_model && !api_key.isEmpty()) return true;
    gen_model.reset();

    if (api_key.isEmpty()) {
        QMessageBox::critical(parent_widget, QStringLiteral("API Key Missing"),
                              QStringLiteral("Please set your Gemini API key in the settings.\n\n"
                                             "You can get an API key from: ") +
                                  GEMINI_DEVELOPER_URL);
        return false;
    }

    QString error;
    try {
        std::shared_ptr<GenerativeModel> model = _factory(api_key);
        if (model) {
            gen_model = std::move(model);
            return true;
        }
        error = QStringLiteral("no model was created");
    } catch (const std::exception &e) {
        error = exception_text(e);
    } catch (...) {
        error = QStringLiteral("unknown failure");
    }
    QMessageBox::critical(parent_widget, QStringLiteral("API Error"),
                          QStringLiteral("Failed to initialize Gemini model: %1\n\n"
                                         "Please check your API key and internet connection.")
                              .arg(error));
    return false;
}

std::shared_ptr<GenerativeModel> ModelManager::get_model() const { return gen_model; }

void ModelManager::reset_model() { gen_model.reset(); }

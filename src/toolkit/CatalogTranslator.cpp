#include "toolkit/CatalogTranslator.h"

#include "core/Bundle.h"
#include "core/HostText.h"
#include "core/PreferredLanguages.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QPointer>

namespace halverd {

namespace {

QPointer<CatalogTranslator>& installedTranslator() {
    static QPointer<CatalogTranslator> installed;
    return installed;
}

// Qt's own translations ("qtbase_de.qm") for the first preferred language that has them; an
// English user needs none.
void installQtTranslations() {
    static QPointer<QTranslator> installed;
    if (installed) return;
    const QString folder = QLibraryInfo::path(QLibraryInfo::TranslationsPath);
    for (const QString& language : preferredLanguagesFromEnvironment()) {
        if (language == u"en" || language.startsWith(u"en_")) return;
        auto* translator = new QTranslator(QCoreApplication::instance());
        if (translator->load(QStringLiteral("qtbase_") + language, folder)) {
            QCoreApplication::installTranslator(translator);
            installed = translator;
            return;
        }
        delete translator;
    }
}

}  // namespace

CatalogTranslator::CatalogTranslator() : QTranslator(QCoreApplication::instance()) {}

CatalogTranslator* CatalogTranslator::installTranslator() {
    if (!QCoreApplication::instance()) return nullptr;
    QPointer<CatalogTranslator>& installed = installedTranslator();
    if (!installed) {
        installed = new CatalogTranslator();
        QCoreApplication::installTranslator(installed);
    }
    return installed;
}

void CatalogTranslator::installForApplication() {
    if (!QCoreApplication::instance()) return;
    // Installed first, so asked last: our translator answers our texts before Qt's does.
    installQtTranslations();
    installTranslator();
}

void CatalogTranslator::addFormContext(const QString& context, std::shared_ptr<Bundle> bundle) {
    CatalogTranslator* translator = installTranslator();
    if (!translator || !bundle) return;
    std::lock_guard lock(translator->mutex_);
    translator->forms_[context] = std::move(bundle);
}

QString CatalogTranslator::translate(const char* context, const char* sourceText, const char* /*disambiguation*/,
                                     int /*n*/) const {
    if (!context || !sourceText || !*sourceText) return QString();
    const QString key = QString::fromUtf8(sourceText);
    const QString contextName = QString::fromUtf8(context);
    std::shared_ptr<Bundle> form;
    {
        std::lock_guard lock(mutex_);
        auto it = forms_.find(contextName);
        if (it != forms_.end()) form = it->second;
    }
    QString text;
    if (form)
        text = form->localizedStringForKey(key, QString(), QString());
    else if (contextName.startsWith(u"halverd::"))
        text = host::text(key);
    else
        return QString();  // Qt's own contexts: Qt's translations answer them
    // A text no catalog has: the next translator (or the English key) answers.
    return text == key ? QString() : text;
}

}  // namespace halverd

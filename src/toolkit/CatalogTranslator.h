#pragma once
// The editor's texts in the user's language, through Qt's own mechanism: a translator that
// answers tr() and the forms' retranslateUi() from our gettext catalogs. The host's classes
// (contexts "halverd::...") take their texts from the host's catalog; a form's interface file
// (its context is the form's class name, "AddUserForm") from the catalog of the bundle that holds
// the form. Qt's own texts (the buttons of message boxes, the file dialog) come from Qt's
// translations of the preferred languages. The English text is the key everywhere.

#include <QString>
#include <QTranslator>

#include <map>
#include <memory>
#include <mutex>

namespace halverd {

class Bundle;

class CatalogTranslator : public QTranslator {
public:
    // Installs, once for the application, Qt's translations for the first preferred language
    // that has them and this translator. Needs a QCoreApplication; does nothing without one.
    static void installForApplication();
    // The texts of the form whose interface file names `context` come from the bundle's
    // catalog (installs the translator when the editor has not).
    static void addFormContext(const QString& context, std::shared_ptr<Bundle> bundle);

    QString translate(const char* context, const char* sourceText, const char* disambiguation, int n) const override;
    bool isEmpty() const override { return false; }

private:
    CatalogTranslator();
    static CatalogTranslator* installTranslator();
    mutable std::mutex mutex_;
    std::map<QString, std::shared_ptr<Bundle>> forms_;
};

}  // namespace halverd

#pragma once
// The bundle-action base class: what every action of the host derives from.
//
// The host creates an action through its plug-in's factory, sends it initWithDefinition(), and
// then opened()/closed() around the time its form is shown, updateParameters() whenever it needs
// the parameters current (before storing or running the workflow) and runWithInput() when the
// workflow runs. All calls come on the main thread; no two overlap.
//
// The second half of the class is the product's shared action support (QIMActionAdditions,
// implemented in src/core/QIMActionAdditions.cpp): every action has those operations and may
// replace any of them.

#include "core/Error.h"
#include "core/Expected.h"
#include "core/SourceLocation.h"
#include "core/Value.h"

#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace halverd {

class Bundle;
class Workflow;

// An action's form as the core sees it: a handle of a type the core leaves undefined, so that
// the core names no windowing type. The form modules, which make the forms, and the editor,
// which shows them, convert it to the widget behind it (toolkit/FormHandle.h).
struct FormHandle;

class BundleAction {
public:
    BundleAction();
    virtual ~BundleAction();
    BundleAction(const BundleAction&) = delete;
    BundleAction& operator=(const BundleAction&) = delete;

    // --- What the host sends --------------------------------------------------------------
    // `definition` holds "parameters": the definition's first values for a new action, or the
    // stored ones when `fromArchive` is set. Answers false when the action cannot be made.
    virtual bool initWithDefinition(const Dictionary& definition, bool fromArchive);
    virtual void opened();
    virtual void closed();
    virtual void updateParameters();
    // The parameters as updateParameters() would bring them up to date from the form, without
    // changing anything: what the editor compares with the document to tell unsaved changes.
    virtual Dictionary parametersAsInForm() { return parameters_; }
    // The base class hands the input on unchanged. `error` may be null.
    virtual Value runWithInput(const Value& input, Error* error);
    // The same for an input the host gives up: an action may change its items in place, so
    // that they are held once. The base class runs the version above.
    virtual Value runWithInput(Value&& input, Error* error);

    // --- What a command line asks of the action ---------------------------------------------
    // Whether `value` may be stored under `key` as the form would store it: nothing when it may,
    // and then `value` holds what is stored (the form's canonical form of it); otherwise a
    // one-line reason, which the caller prefixes with the key. The base class refuses a text that
    // an XML document cannot hold and takes every other value as it is.
    virtual std::optional<QString> acceptParameterValue(const QString& key, Value& value);
    // After a command line stored the parameters `keys` without the form: what leaving the
    // form's fields would have done besides (such as a suggestion for a field left empty).
    // Nothing in the base class.
    virtual void parametersSetOutsideForm(const QStringList& keys);
    // The choices the form offers for a parameter, in the form's order: dictionaries of
    // "identifier" and "title", and "isDefault" (true) on the one the form selects when the
    // parameter holds none. None when the parameter offers no choices (the base class's answer).
    struct ParameterChoices {
        Array choices;
        // A line when the form offers fewer choices than it should (the list they come from
        // cannot be read); otherwise empty.
        QString warning;
    };
    virtual std::optional<ParameterChoices> choicesForParameter(const QString& key);

    // --- What an export asks of the action (`halverd export`) --------------------------------
    // An export writes one account record as a run would make it, from the stored parameters:
    // the action that makes the account answers its record (an action that makes none answers
    // nothing, the base class's answer), and each action after it in the workflow adds what its
    // run would add to that record (nothing in the base class). An exported record holds the
    // automatic-login switch as "autoLoginUser" in place of the blob a run makes, and a password
    // still to come from the environment as "password" (its variable reference). A fault is one
    // line, which the host prefixes with the workflow and the action. `accountIsLast`: no action
    // between the account's maker and this one makes another account (the account is still the
    // last record of the items).
    virtual Expected<std::optional<Dictionary>> accountForExport();
    virtual Expected<void> contributeToExport(Dictionary& account, bool accountIsLast);

    // --- What the host provides ------------------------------------------------------------
    Dictionary& parameters() { return parameters_; }
    const Dictionary& parameters() const { return parameters_; }
    void setParameters(Dictionary parameters) { parameters_ = std::move(parameters); }

    // Change notifications around writes of a parameter the form must show. Observers are told
    // before (prior = true) and after (prior = false) the change, synchronously.
    using ChangeObserver = std::function<void(const QString& key, bool prior)>;
    int addChangeObserver(ChangeObserver observer);
    void removeChangeObserver(int token);
    void willChangeValueForKey(const QString& key);
    void didChangeValueForKey(const QString& key);

    std::shared_ptr<Bundle> bundle() const { return bundle_; }
    void setBundle(std::shared_ptr<Bundle> bundle) { bundle_ = std::move(bundle); }

    // The action's form, made by the action the first time a host shows it, as a child of
    // `parent`; it becomes view(). None for an action without a form (the base class's answer).
    // The host sends opened() once the form shows.
    virtual FormHandle* loadView(FormHandle* parent);

    // The action's form while it is shown; none when headless.
    FormHandle* view() const { return view_; }
    void setView(FormHandle* view) { view_ = view; }

    // The workflow that holds the action, or none.
    Workflow* workflow() const { return workflow_; }
    void setWorkflow(Workflow* workflow) { workflow_ = workflow; }

    // --- Shared action support (QIMActionAdditions) ------------------------------------------
    // A new error in the bundle's domain; its user information holds the text under
    // kLocalizedDescriptionKey, or nothing without a text. Sends no trace.
    virtual Error errorForCode(int64_t code, const std::optional<QString>& description);
    // The localized text of `key` as an error (code 0). Traces the failure and posts the text
    // to the activity log at once.
    //
    // The operations that trace take the place in the code they are called from (`where`, by
    // default the caller's), which the trace names as its origin.
    virtual Error errorForKey(const QString& key, const SourceLocation& where = SourceLocation::current());
    virtual Error errorForKey(const QString& key, int64_t usingCode,
                              const SourceLocation& where = SourceLocation::current());
    // The first action of the workflow whose bundle identifier equals `identifier` exactly.
    virtual BundleAction* findAction(const QString& identifier);
    // Yes exactly when the input is an array.
    virtual bool isInputValid(const Value& input);
    // The stored value under `key`, unchanged, or "" when none is stored.
    virtual Value stringForParameter(const QString& key);
    // Posts a trimmed line to the activity log ("ImageLoggerLogAMessage"); nothing for no text
    // or a text of white space only.
    virtual void logString(const std::optional<QString>& text, bool withLinefeed);
    virtual void logActionFailureWithString(const QString& text,
                                            const SourceLocation& where = SourceLocation::current());
    virtual void logActionSuccess(const SourceLocation& where = SourceLocation::current());
    // The bundle identifier in lower case.
    virtual QString actionDomainName();
    // The details an action hands to its traces; none by default.
    virtual std::optional<Dictionary> getActionDetail();
    virtual void sendTraceMessage(const QString& text, const std::optional<Dictionary>& details, const QString& result,
                                  const SourceLocation& where = SourceLocation::current());
    // Stores "YES" when `object`'s boolean value is yes, otherwise "NO" (none counts as no).
    virtual void setStringForBool(const Value& object, const QString& forKey, Dictionary& inDictionary);

private:
    Dictionary parameters_;
    std::shared_ptr<Bundle> bundle_;
    FormHandle* view_ = nullptr;
    Workflow* workflow_ = nullptr;
    std::vector<std::pair<int, ChangeObserver>> observers_;
    int nextObserverToken_ = 1;
};

}  // namespace halverd

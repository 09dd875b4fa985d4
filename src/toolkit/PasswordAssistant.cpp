/*
 * Suggests passwords and rates them with libpwquality, in a sheet over a base window. beginSheet
 * builds the controls, then the buttons, then the layout, since each step uses what the one before
 * has made, and then shows the sheet without waiting for an answer. Each change of the suggestion
 * box's text is rated anew and shown by showStrengthOf. The buttons, Escape, a change of base
 * window and windowDidEndSheet all lead to endSheet, which forgets the sheet first and then
 * reports the outcome through signals.
 */
#include "toolkit/PasswordAssistant.h"

#include "core/InstallPaths.h"
#include "core/Bundle.h"
#include "toolkit/Image.h"

#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFileInfo>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include <pwquality.h>

#include <cstdlib>
#include <cstring>

namespace halverd {

namespace {

// Clears a buffer that held a password before it is given back.
void wipe(QByteArray& bytes) {
    // explicit_bzero is not optimised away, as a plain memset on memory that is about to be freed
    // may be.
    if (!bytes.isEmpty()) explicit_bzero(bytes.data(), size_t(bytes.size()));
}

QString libraryMessage(int code, void* auxerror) {
    char buffer[PWQ_MAX_ERROR_MESSAGE_LEN];
    // The text may lie in the local buffer, so it is copied into a QString before the function
    // returns.
    const char* text = pwquality_strerror(buffer, sizeof buffer, code, auxerror);
    return QString::fromUtf8(text ? text : "");
}

// The assistant's resources, beside the product's data.
QString assistantFolder() { return paths::dataDirectory() + QStringLiteral("/PasswordAssistant"); }

// The button's class is found in the assistant's own bundle, not in the bundle of the action
// whose form shows it.
[[maybe_unused]] const bool kButtonClassRegistered = [] {
    // The lambda is run for this registration alone; the value it returns merely gives the
    // constant something to hold. resourceFolder asks for the bundle of this class.
    Bundle::registerClass(typeid(PasswordAssistantButton),
                          Bundle::make(QStringLiteral("com.zelmor.halverd.PasswordAssistant"), assistantFolder()));
    return true;
}();

}  // namespace

// Each bound belongs to the level above it: 29 is weak and 30 fair, 89 is good and 90 strong.
// Negative values are the library's error codes, not scores.
PasswordStrength::Level PasswordStrength::levelForScore(int score) {
    if (score < 0) return Level::Refused;
    if (score < 30) return Level::Weak;
    if (score < 60) return Level::Fair;
    if (score < 90) return Level::Good;
    return Level::Strong;
}

QString PasswordStrength::nameOfLevel(Level level) {
    switch (level) {
        case Level::Refused:
            return PasswordAssistantController::tr("Refused");
        case Level::Weak:
            return PasswordAssistantController::tr("Weak");
        case Level::Fair:
            return PasswordAssistantController::tr("Fair");
        case Level::Good:
            return PasswordAssistantController::tr("Good");
        case Level::Strong:
            return PasswordAssistantController::tr("Strong");
    }
    // Reached only by a value outside the enumeration, since each level returns above.
    return {};
}

// Owns the library's settings and frees them with the controller. pwq stays null when they could
// not be made, and the methods that call the library test for that first.
struct PasswordAssistantController::Settings {
    pwquality_settings_t* pwq = nullptr;
    ~Settings() {
        if (pwq) pwquality_free_settings(pwq);
    }
};

PasswordAssistantController::PasswordAssistantController(const QString& configFile)
    : settings_(std::make_unique<Settings>()) {
    settings_->pwq = pwquality_default_settings();
    if (!settings_->pwq) {
        configError_ = tr("The password quality settings could not be made.");
        return;
    }
    void* auxerror = nullptr;
    QByteArray file = configFile.toLocal8Bit();
    // An empty path becomes null, which makes the library read its standard configuration file.
    // When reading fails only the message is kept: the settings stay in use, so suggestions and
    // ratings go on working.
    int rc = pwquality_read_config(settings_->pwq, configFile.isEmpty() ? nullptr : file.constData(), &auxerror);
    if (rc != 0) configError_ = libraryMessage(rc, auxerror);
}

PasswordAssistantController::~PasswordAssistantController() {
    if (sheet_) {
        // Cuts the link from the sheet's rejected signal to endSheet before the sheet goes, so its
        // end is not reported by a controller that is being destroyed.
        sheet_->disconnect(this);
        delete sheet_.data();
    }
}

// Gives fewer than count suggestions, or none, when the library fails: the first failure ends the
// loop, and what was made up to then is returned.
QStringList PasswordAssistantController::generateSuggestions(int count) const {
    QStringList suggestions;
    if (!settings_->pwq) return suggestions;
    for (int i = 0; i < count; ++i) {
        char* generated = nullptr;
        if (pwquality_generate(settings_->pwq, kSuggestionEntropyBits, &generated) != 0 || !generated) break;
        suggestions << QString::fromUtf8(generated);
        // The string belongs to the caller and comes from malloc, hence std::free; its length has
        // to be taken before the characters are cleared.
        explicit_bzero(generated, std::strlen(generated));
        std::free(generated);
    }
    return suggestions;
}

PasswordStrength PasswordAssistantController::strengthOfPassword(const QString& password, const QString& user) const {
    PasswordStrength strength;
    if (!settings_->pwq) {
        // Without settings nothing can be rated; the message tells why, and the other fields keep
        // their defaults.
        strength.message = configError_;
        return strength;
    }
    QByteArray bytes = password.toUtf8();
    QByteArray userBytes = user.toUtf8();
    void* auxerror = nullptr;
    // No old password is passed, so likeness to one is not checked. An empty user name becomes
    // null, which leaves out the comparison with the user's name as well.
    int score = pwquality_check(settings_->pwq, bytes.constData(), nullptr,
                                user.isEmpty() ? nullptr : userBytes.constData(), &auxerror);
    wipe(bytes);
    strength.level = PasswordStrength::levelForScore(score);
    if (score < 0) {
        // Every refusal is stored as -1, whatever the error code was; the reason lives on in the
        // message only.
        strength.score = -1;
        strength.message = libraryMessage(score, auxerror);
    } else {
        strength.score = score;
        strength.message = PasswordStrength::nameOfLevel(strength.level);
    }
    return strength;
}

QDialog* PasswordAssistantController::sheet() const { return sheet_; }
QComboBox* PasswordAssistantController::suggestionBox() const { return suggestionBox_; }
QProgressBar* PasswordAssistantController::strengthMeter() const { return strengthMeter_; }
QLabel* PasswordAssistantController::strengthLabel() const { return strengthLabel_; }
QLabel* PasswordAssistantController::typedStrengthLabel() const { return typedStrengthLabel_; }

void PasswordAssistantController::setBaseWindow(QWidget* window) {
    if (window) window = window->window();
    if (baseWindow_ == window) return;
    // Ended while baseWindow_ is still the old window, so that endSheet hands the keyboard back to
    // the window the sheet was over.
    if (sheet_) endSheet(false);
    baseWindow_ = window;
}

// Tells the assistant's sheet from other dialogs by the property beginSheet sets. The test for
// visibility passes over a sheet that endSheet has hidden but that is not yet deleted. Only direct
// children are searched, so the window itself has to be given, not a widget inside it.
QDialog* PasswordAssistantController::attachedSheet(QWidget* window) {
    if (!window) return nullptr;
    for (QDialog* dialog : window->findChildren<QDialog*>(Qt::FindDirectChildrenOnly))
        if (dialog->property("halverdAssistantSheet").toBool() && dialog->isVisible()) return dialog;
    return nullptr;
}

QDialog* PasswordAssistantController::beginSheet() {
    // At most one sheet at a time: a second call returns the open one, and without a base window
    // the result is null.
    if (sheet_ || !baseWindow_) return sheet_;
    auto* sheet = new QDialog(baseWindow_, Qt::Sheet);
    sheet->setProperty("halverdAssistantSheet", true);
    sheet->setWindowModality(Qt::WindowModal);
    sheet->setWindowTitle(tr("Password Assistant"));
    sheet->setAccessibleName(tr("Password Assistant"));
    sheet_ = sheet;
    // Made in the order Tab and the accessibility tree visit them.
    addSuggestionControls(sheet);
    // Needs suggestionBox_, which the call before has set, to decide whether the use button starts
    // enabled.
    QDialogButtonBox* buttons = addSheetButtons(sheet);
    layOutSheet(sheet, buttons);

    connect(suggestionBox_, &QComboBox::currentTextChanged, this, &PasswordAssistantController::showStrengthOf);
    connect(sheet, &QDialog::rejected, this, [this] { endSheet(false); });  // Escape, closing it
    // The box was filled before its signal was connected, so the first suggestion has to be rated
    // by hand.
    showStrengthOf(suggestionBox_->currentText());
    placeSheet();
    return sheet;
}

void PasswordAssistantController::addSuggestionControls(QDialog* sheet) {
    auto* box = new QComboBox(sheet);
    box->setEditable(true);
    // The user may type a password of their own; NoInsert keeps Enter from adding it to the list
    // of suggestions.
    box->setInsertPolicy(QComboBox::NoInsert);
    box->addItems(generateSuggestions(kSuggestionCount));
    box->setAccessibleName(tr("Suggestion"));
    box->setMinimumContentsLength(24);

    auto* meter = new QProgressBar(sheet);
    meter->setRange(0, 100);
    meter->setTextVisible(false);
    meter->setAccessibleName(tr("Strength"));
    auto* label = new QLabel(sheet);
    label->setWordWrap(true);
    label->setAccessibleName(tr("Strength"));

    suggestionBox_ = box;
    strengthMeter_ = meter;
    strengthLabel_ = label;
}

QDialogButtonBox* PasswordAssistantController::addSheetButtons(QDialog* sheet) {
    auto* buttons = new QDialogButtonBox(sheet);
    QPushButton* use = buttons->addButton(tr("Use Password"), QDialogButtonBox::AcceptRole);
    buttons->addButton(QDialogButtonBox::Cancel);
    use->setDefault(true);
    // An empty box has no password to use: using it would wipe the one in the form.
    use->setEnabled(!suggestionBox_->currentText().isEmpty());
    connect(suggestionBox_, &QComboBox::currentTextChanged, use,
            [use](const QString& text) { use->setEnabled(!text.isEmpty()); });
    // Both buttons end in endSheet rather than in the dialog's own accept or reject, so the
    // password is read while the box is still there.
    connect(buttons, &QDialogButtonBox::accepted, this, [this] { endSheet(true); });
    connect(buttons, &QDialogButtonBox::rejected, this, [this] { endSheet(false); });
    return buttons;
}

void PasswordAssistantController::layOutSheet(QDialog* sheet, QDialogButtonBox* buttons) {
    auto* form = new QFormLayout;
    // The password already typed into the form is rated first; it is not shown.
    QString typed = typedPasswordSource_ ? typedPasswordSource_() : QString();
    // With nothing typed, the row is left out and typedStrengthLabel_ stays null.
    if (!typed.isEmpty()) {
        PasswordStrength strength = strengthOfPassword(typed);
        auto* typedLabel = new QLabel(strength.message, sheet);
        typedLabel->setWordWrap(true);
        typedLabel->setAccessibleName(tr("Strength of the typed password"));
        form->addRow(tr("Typed password:"), typedLabel);
        typedStrengthLabel_ = typedLabel;
    }
    form->addRow(tr("Suggestion:"), suggestionBox_);
    form->addRow(tr("Strength:"), strengthMeter_);
    form->addRow(QString(), strengthLabel_);
    // Built on the sheet, this becomes the sheet's own layout, the one fitSheetToText measures.
    auto* layout = new QVBoxLayout(sheet);
    layout->addLayout(form);
    layout->addWidget(buttons);
}

void PasswordAssistantController::placeSheet() {
    // Centered over the top of the base window, as a sheet hangs from it; the labels wrap at its
    // width and it is as tall as its texts need.
    sheet_->adjustSize();
    // Comes after the sheet has its width, because the height of wrapped text depends on it, and
    // before the move, which uses the final width.
    fitSheetToText();
    QRect base = baseWindow_->geometry();
    // A base window at x 100 that is 800 wide puts a sheet 400 wide at x 300; the tops line up.
    sheet_->move(base.x() + (base.width() - sheet_->width()) / 2, base.y());
    sheet_->open();
    suggestionBox_->setFocus();
}

void PasswordAssistantController::showStrengthOf(const QString& password) {
    if (!strengthMeter_ || !strengthLabel_) return;
    PasswordStrength strength = strengthOfPassword(password);
    // A refused password has the score -1, below the meter's range. QProgressBar ignores such a
    // value, so without the lower limit the bar would go on showing the previous password's
    // strength.
    strengthMeter_->setValue(qMax(0, strength.score));
    strengthLabel_->setText(strength.message);
    fitSheetToText();
}

void PasswordAssistantController::fitSheetToText() {
    // The messages wrap; the sheet grows to show a longer one whole rather than clip it.
    QLayout* layout = sheet_ ? sheet_->layout() : nullptr;
    if (!layout) return;
    // Makes the layout take in the label's new text, so that the height asked for next is up to
    // date.
    layout->activate();
    const int needed =
        layout->hasHeightForWidth() ? layout->totalHeightForWidth(sheet_->width()) : layout->totalSizeHint().height();
    // The sheet only grows: a shorter message leaves its height as it is, so it does not jump
    // while the user types.
    if (needed > sheet_->height()) sheet_->resize(sheet_->width(), needed);
}

void PasswordAssistantController::endSheet(bool chosen) {
    QPointer<QDialog> sheet = sheet_;
    if (!sheet) return;
    QString password = chosen && suggestionBox_ ? suggestionBox_->currentText() : QString();
    // Accepting with an empty box leaves the sheet open and sends no signal.
    if (chosen && password.isEmpty()) return;
    // All references are dropped before the signals go out, so a second call in the meantime finds
    // no sheet and returns, and a slot may begin a new one.
    sheet_.clear();
    suggestionBox_.clear();
    strengthMeter_.clear();
    strengthLabel_.clear();
    typedStrengthLabel_.clear();
    sheet->disconnect(this);
    sheet->hide();
    // Deleted later, not at once, because this call may come from a signal of the sheet or of one
    // of its buttons, which is still running.
    sheet->deleteLater();
    // The keyboard goes back to the base window, also where no window manager hands it back.
    if (baseWindow_ && baseWindow_->isVisible()) baseWindow_->activateWindow();
    // passwordChosen comes before sheetEnded, which is sent for a cancelled sheet too.
    if (chosen) emit passwordChosen(password);
    emit sheetEnded();
}

void PasswordAssistantController::windowDidEndSheet(const void* /*notification*/) { endSheet(false); }

PasswordAssistantButton::PasswordAssistantButton(QWidget* parent) : QToolButton(parent) {
    setAccessibleName(tr("Password Assistant"));
    setToolTip(tr("Suggest a password and show its strength"));
    setFocusPolicy(Qt::StrongFocus);
    setIconSize(QSize(16, 16));
    connect(this, &QToolButton::clicked, this, [this] {
        // The button does not keep the controller alive: it holds a weak reference and locks it at
        // each click, so a click after the controller is gone, or before one is set, does nothing.
        if (auto controller = controller_.lock()) controller->beginSheet();
    });
}

void PasswordAssistantButton::setImage(std::shared_ptr<Image> image) {
    image_ = std::move(image);
    // Asks for the full picture, so the file is decoded here and not at the first draw. No image,
    // or one that does not decode, clears the icon.
    QImage pixels = image_ ? image_->pixels() : QImage();
    setIcon(pixels.isNull() ? QIcon() : QIcon(QPixmap::fromImage(pixels)));
}

void PasswordAssistantButton::setController(const std::shared_ptr<PasswordAssistantController>& controller) {
    controller_ = controller;
}

QString PasswordAssistantButton::resourceFolder() {
    auto bundle = Bundle::bundleForClass<PasswordAssistantButton>();
    return bundle ? bundle->resourcePath() : QString();
}

}  // namespace halverd

#pragma once
// The password assistant: a controller that suggests generated passwords and rates the strength
// of a password, over libpwquality and the system's pwquality.conf, and the small button of the
// form that opens the assistant's sheet over the form's window.
//
// The assistant works over a base window (setBaseWindow). While its sheet shows, the sheet is a
// window-modal dialog over that window: the base window's attached sheet. Choosing a password in
// the sheet hands it on through passwordChosen(); whoever owns the password field puts it there.
// windowDidEndSheet() ends a sheet that still shows, without choosing anything.

#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QToolButton>

#include <functional>
#include <memory>

class QComboBox;
class QDialog;
class QDialogButtonBox;
class QLabel;
class QProgressBar;
class QWidget;

namespace halverd {

class Image;

// How strong a password is. `score` is the library's score (0 to 100), -1 when it refuses the
// password; `message` is the library's own reason for a refusal, otherwise the level's name.
struct PasswordStrength {
    enum class Level { Refused, Weak, Fair, Good, Strong };
    Level level = Level::Refused;
    int score = -1;
    QString message;

    // The level of a library score: Refused below 0, then Weak, Fair, Good and Strong.
    static Level levelForScore(int score);
    static QString nameOfLevel(Level level);
};

class PasswordAssistantController : public QObject, public std::enable_shared_from_this<PasswordAssistantController> {
    Q_OBJECT
public:
    // The bits of entropy of a generated suggestion, and how many the sheet offers.
    static constexpr int kSuggestionEntropyBits = 72;
    static constexpr int kSuggestionCount = 5;

    // Reads the quality settings from `configFile`, or from the system's pwquality.conf when it
    // is empty. A file that cannot be read leaves the library's defaults (see configError()).
    explicit PasswordAssistantController(const QString& configFile = {});
    ~PasswordAssistantController() override;

    // The library's reason when the settings could not be read, otherwise "".
    QString configError() const { return configError_; }

    // Freshly generated passwords; fewer (none) when the generator fails.
    QStringList generateSuggestions(int count) const;
    // The strength of a password; `user` (when given) counts against a password that holds it.
    PasswordStrength strengthOfPassword(const QString& password, const QString& user = {}) const;

    // The window the assistant works over. Ending the base window ends a sheet on it.
    void setBaseWindow(QWidget* window);
    QWidget* baseWindow() const { return baseWindow_; }

    // Shows the sheet over the base window (nothing without a base window, or when it already
    // shows). Answers the sheet.
    QDialog* beginSheet();
    // The sheet while it shows, otherwise none.
    QDialog* sheet() const;
    // The sheet that an assistant shows over `window` right now, or none.
    static QDialog* attachedSheet(QWidget* window);
    // The sheet on the base window is over: a sheet that still shows is closed, choosing nothing.
    // `notification` is not consulted (none is passed).
    void windowDidEndSheet(const void* notification);

    // Where the sheet finds the password the user typed, to rate it beside the suggestions; an
    // empty answer (or no source) shows no rating of it.
    void setTypedPasswordSource(std::function<QString()> source) { typedPasswordSource_ = std::move(source); }

    // The sheet's controls, while it shows (for keyboard users and tests).
    QComboBox* suggestionBox() const;
    QProgressBar* strengthMeter() const;
    QLabel* strengthLabel() const;
    // The rating of the typed password, while the sheet shows one.
    QLabel* typedStrengthLabel() const;

signals:
    // The password the user chose in the sheet.
    void passwordChosen(const QString& password);
    // The sheet closed, by a choice, a cancel or windowDidEndSheet().
    void sheetEnded();

private:
    // The steps of beginSheet: the controls made on the sheet, laid out, and the sheet placed
    // over the base window and opened.
    void addSuggestionControls(QDialog* sheet);
    QDialogButtonBox* addSheetButtons(QDialog* sheet);
    void layOutSheet(QDialog* sheet, QDialogButtonBox* buttons);
    void placeSheet();
    void showStrengthOf(const QString& password);
    void fitSheetToText();
    void endSheet(bool chosen);

    struct Settings;
    std::unique_ptr<Settings> settings_;
    QString configError_;
    QPointer<QWidget> baseWindow_;
    QPointer<QDialog> sheet_;
    QPointer<QComboBox> suggestionBox_;
    QPointer<QProgressBar> strengthMeter_;
    QPointer<QLabel> strengthLabel_;
    QPointer<QLabel> typedStrengthLabel_;
    std::function<QString()> typedPasswordSource_;
};

// The form's password assistant button: shows an image and opens its controller's sheet when
// clicked (or pressed with Space from the keyboard). It does not keep the controller alive.
class PasswordAssistantButton : public QToolButton {
    Q_OBJECT
public:
    explicit PasswordAssistantButton(QWidget* parent = nullptr);

    // The image shown; none shows none.
    void setImage(std::shared_ptr<Image> image);
    std::shared_ptr<Image> image() const { return image_; }

    void setController(const std::shared_ptr<PasswordAssistantController>& controller);
    std::shared_ptr<PasswordAssistantController> controller() const { return controller_.lock(); }

    // The folder of the assistant's own resources (its bundle, registered for this class).
    static QString resourceFolder();

private:
    std::shared_ptr<Image> image_;
    std::weak_ptr<PasswordAssistantController> controller_;
};

}  // namespace halverd

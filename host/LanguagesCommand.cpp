// `halverd languages`: the items of the form's language menu, as the form builds them.
#include "host/Commands.h"

#include "action/QIMAddUserLanguage.h"

#include <cstdio>

namespace halverd::host {

namespace {

constexpr char kUsage[] =
    "usage: halverd languages\n"
    "\n"
    "Lists the languages of the add-user form's language menu, in the menu's order, one a line:\n"
    "the canonical identifier, a tab, and the language's name in the current language (LANGUAGE,\n"
    "LC_ALL, LC_MESSAGES, LANG). The line of the default language ends with a tab and \"default\".\n"
    "\n"
    "The languages come from the file named by HALVERD_LANGUAGE_LIST, by default the product's\n"
    "languages.plist; without a readable file the menu lists the preferred languages.\n";

// Writes UTF-8 whatever the locale. The result of fwrite is not looked at here: for standard
// output, languagesCommand() checks the stream's error state once at the end.
void write(std::FILE* stream, const QString& text) {
    const QByteArray bytes = text.toUtf8();
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stream);
}

}  // namespace

int languagesCommand(const QStringList& args) {
    // Help is given only when it is the sole argument. Otherwise the first argument is named as
    // unexpected, so "--help x" is refused with status 2.
    if (args.size() == 1 && (args.front() == u"--help" || args.front() == u"-h")) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (!args.isEmpty()) {
        write(stderr, QStringLiteral("halverd: languages: unexpected argument '%1' (see 'halverd languages --help')\n")
                          .arg(args.front()));
        return 2;
    }
    // A list file that holds no list gives the form an empty menu; the command says why.
    const QString listPath = languageListFilePath();
    const std::optional<Value> identifiers = languageIdentifiersFromFile(listPath);
    // Neither message ends the command. They go to standard error, so the list on standard output
    // stays clean for a reader, and the exit status is still 0.
    if (!identifiers)
        write(stderr, QStringLiteral("halverd: languages: %1: cannot be read as a property list; the menu is empty\n")
                          .arg(listPath));
    else if (!identifiers->isArray())
        write(stderr, QStringLiteral("halverd: languages: %1: the root is a %2, not a list of languages; the menu is "
                                     "empty\n")
                          .arg(listPath, QString::fromLatin1(identifiers->typeName())));
    const std::vector<LanguageMenuEntry> entries =
        languageMenuEntries(identifiers, LocaleServices::autoupdatingCurrentLocale());
    // There may be no default language, and then no line is marked.
    const std::optional<QString> defaultIdentifier = defaultLanguageIdentifier();
    // The form selects the first item that carries the default identifier: mark that one only.
    bool marked = false;
    QString out;
    for (const LanguageMenuEntry& entry : entries) {
        out += entry.identifier + u'\t' + entry.title;
        // If the identifier "de" stood in two entries and were the default, only the first would
        // get the mark, because marked stays set for the rest of the loop.
        if (!marked && defaultIdentifier && entry.identifier == *defaultIdentifier) {
            out += QStringLiteral("\tdefault");
            marked = true;
        }
        out += u'\n';
    }
    write(stdout, out);
    // Output is buffered, so a full disk may show up only when it is flushed. ferror() also
    // catches a write that failed earlier, so a cut-off list does not end with status 0.
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        write(stderr, QStringLiteral("halverd: standard output: cannot be written\n"));
        return 2;
    }
    return 0;
}

}  // namespace halverd::host

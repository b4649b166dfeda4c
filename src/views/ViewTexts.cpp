/*
 * Hands the English and Polish wording of a shared text to L10n::tr and returns the result as a
 * QString. No language is stored here, so a caller asks again when the language changes.
 */
#include "views/ViewTexts.h"

namespace qb::ViewTexts {

namespace {

// fromStdString() reads UTF-8, which the Polish letters need.
QString tr(std::string_view english, std::string_view polish, ResolvedLanguage lang) {
    return QString::fromStdString(L10n::tr(english, polish, lang));
}

}  // namespace

QString showInFileManager(ResolvedLanguage lang) { return tr("Show in File Manager", "Pokaż w menedżerze plików", lang); }

QString startAtLoginMenuItem(ResolvedLanguage lang) {
    return tr("Start Automatically When You Log In", "Uruchamiaj automatycznie po zalogowaniu", lang);
}

QString startAtLoginTitle(ResolvedLanguage lang) {
    return tr("Start Quellbarrow Automatically When You Log In", "Uruchamiaj Quellbarrow automatycznie po zalogowaniu",
              lang);
}

QString startAtLoginToolTip(ResolvedLanguage lang) {
    return tr("Start Quellbarrow automatically when you log in", "Uruchamiaj Quellbarrow automatycznie po zalogowaniu",
              lang);
}

}  // namespace qb::ViewTexts

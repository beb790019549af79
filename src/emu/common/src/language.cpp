#include <common/language.h>

namespace tavrin::common {

namespace {
// The names as the device list reports them, spelling included.
constexpr const char *language_names[] = {
    "Test", "English", "French", "German", "Spanish", "Italian", "Swedish", "Danish", "Norwegian", "Finnish",
    "American English", "Swiss French", "Swiss German", "Portuguese", "Turkish", "Icelandic", "Russian",
    "Hugarian", "Dutch", "Belgian Flemish", "Australian English", "Belgian French", "Austrian German",
    "New Zealand English", "International French", "Czech", "Slovak", "Polish", "Slovenian", "Taiwan Chinese",
    "Hong Kong Chinese", "PRC Chinese", "Japanese", "Thai", "Afrikaans", "Albanian", "Amharic", "Arabic",
    "Armenian", "Tagalog", "Belarussian", "Bengali", "Bulgarian", "Burmese", "Catalan", "Croatian",
    "Canadian English", "International English", "South African English", "Estonian", "Farsi",
    "Canadian French", "Scots Gaelic", "Georgian", "Greek", "Cyprus Greek", "Gujarati", "Hebrew", "Hindi",
    "Indonesian", "Irish", "Swiss Italian", "Kannada", "Kazakh", "Khmer", "Korean", "Laothian", "Latvian",
    "Lithuanian", "Macedonian", "Malay", "Malayalam", "Marathi", "Moldavian", "Mongolian",
    "Norwegian - Nynorsk", "Brazilian Portuguese", "Punjabi", "Romanian", "Serbian", "Sinhalese", "Somali",
    "International Spanish", "Latin American Spanish", "Swahili", "Finland Swedish", "Test1", "Tamil", "Telugu",
    "Tibetan", "Tigrinya", "Cyprus Turkish", "Turkmen", "Ukrainian", "Urdu", "Test2", "Vietnamese", "Welsh",
    "ZULU", "Azerbaijani", "Any"};
constexpr int language_count = static_cast<int>(sizeof(language_names) / sizeof(language_names[0]));
static_assert(language_count == 101);
} // namespace

const char *num_to_lang(int code) {
    if (code < 0 || code >= language_count) {
        return nullptr;
    }
    return language_names[code];
}

} // namespace tavrin::common

#include "compositor/fonts.h"

#include "libs/common/log.h"
#include "libs/common/paths.h"

#include <algorithm>
#include <cstring>
#include <fontconfig/fontconfig.h>
#include <mutex>
#include <pango/pangocairo.h>
#include <pango/pangofc-fontmap.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The engine's font set, process-wide library state (fontconfig's
// configuration and Pango's font map serve every thread that lays out
// text): made once, read-only afterwards. Fontconfig is thread-safe for
// queries, so the reading thread lists families from it while the render
// thread lays out text.
FcConfig* fontConfig = nullptr;
std::string privateFamily;
PangoFontMap* fontMap = nullptr;
std::once_flag configOnce, mapOnce;
// Set while a ThreadFontMap lives on this thread.
thread_local PangoFontMap* threadFontMap = nullptr;

void makeConfig() {
    std::call_once(configOnce, [] {
        fontConfig = FcInitLoadConfigAndFonts();
        if (!fontConfig) logLine("text: fontconfig has no configuration; text falls back to built-in fonts");
    });
}

PangoFontMap* newFontMap() {
    makeConfig();
    PangoFontMap* map = pango_cairo_font_map_new_for_font_type(CAIRO_FONT_TYPE_FT);
    if (map && fontConfig && PANGO_IS_FC_FONT_MAP(map)) pango_fc_font_map_set_config(PANGO_FC_FONT_MAP(map), fontConfig);
    return map;
}

bool usableFile(const std::string& path) {
    struct stat st{};
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 &&
           access(path.c_str(), R_OK) == 0;
}

}  // namespace

std::vector<std::string> privateFontFolders() {
    std::string base = exeDir();
    return {base + "/ui/assets/fonts/", base + "/../ui/assets/fonts/", base + "/../../ui/assets/fonts/"};
}

void loadPrivateFonts() {
    makeConfig();
    if (!fontConfig) return;
    for (const std::string& folder : privateFontFolders()) {
        if (!fileExists(folder + "Tajawal-Bold.ttf")) continue;
        // The first folder with the bold face ends the search, even when
        // neither file turns out usable.
        for (const char* name : {"Tajawal-Bold.ttf", "Tajawal-Regular.ttf"}) {
            std::string path = folder + name;
            if (!usableFile(path)) continue;
            if (!FcConfigAppFontAddFile(fontConfig, reinterpret_cast<const FcChar8*>(path.c_str())))
                logLine("text: font file %s cannot be read", path.c_str());
        }
        break;
    }
    FcFontSet* app = FcConfigGetFonts(fontConfig, FcSetApplication);
    FcChar8* family = nullptr;
    if (app && app->nfont > 0 && FcPatternGetString(app->fonts[0], FC_FAMILY, 0, &family) == FcResultMatch && family)
        privateFamily = reinterpret_cast<const char*>(family);
    if (privateFamily.empty()) logLine("Tajawal font not found; falling back to Segoe UI");
}

const std::string& privateFontFamily() { return privateFamily; }

PangoFontMap* textFontMap() {
    if (threadFontMap) return threadFontMap;
    std::call_once(mapOnce, [] { fontMap = newFontMap(); });
    return fontMap;
}

ThreadFontMap::ThreadFontMap() : map_(newFontMap()), previous_(threadFontMap) {
    if (map_) threadFontMap = map_;
}

ThreadFontMap::~ThreadFontMap() {
    threadFontMap = previous_;
    if (map_) g_object_unref(map_);
}

std::vector<std::string> listFontFamilies() {
    std::vector<std::string> names;
    makeConfig();
    if (!fontConfig) return names;
    FcFontSet* system = FcConfigGetFonts(fontConfig, FcSetSystem);
    if (!system) return names;
    FcPattern* all = FcPatternCreate();
    FcObjectSet* objects = FcObjectSetBuild(FC_FAMILY, FC_FAMILYLANG, nullptr);
    FcFontSet* sets[] = {system};
    FcFontSet* families = (all && objects) ? FcFontSetList(fontConfig, sets, 1, all, objects) : nullptr;
    for (int i = 0; families && i < families->nfont; ++i) {
        FcPattern* p = families->fonts[i];
        const char* chosen = nullptr;
        FcChar8* family = nullptr;
        for (int k = 0; FcPatternGetString(p, FC_FAMILY, k, &family) == FcResultMatch; ++k) {
            if (!chosen) chosen = reinterpret_cast<const char*>(family);
            FcChar8* lang = nullptr;
            if (FcPatternGetString(p, FC_FAMILYLANG, k, &lang) == FcResultMatch && lang &&
                (std::strcmp(reinterpret_cast<const char*>(lang), "en") == 0 ||
                 std::strcmp(reinterpret_cast<const char*>(lang), "en-us") == 0)) {
                chosen = reinterpret_cast<const char*>(family);
                break;
            }
        }
        if (chosen) names.emplace_back(chosen);
    }
    if (families) FcFontSetDestroy(families);
    if (objects) FcObjectSetDestroy(objects);
    if (all) FcPatternDestroy(all);
    // std::string compares as unsigned bytes: upper case before lower case.
    // Fontconfig has no family objects: the faces of one family come back
    // as several patterns (a condensed or light face lists its own second
    // name), so one family is every pattern with the same chosen name.
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    return names;
}

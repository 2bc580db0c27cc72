/*
 * Gathers the choices a user can pick from into one JSON object: displays, windows, microphones,
 * audio outputs, cameras and fonts. Each call asks the enumerators again and keeps nothing between
 * calls. Both audio lists go through one helper, so their entries have the same shape.
 */
#include "app/devices.h"

#include "audio/audio_devices.h"
#include "capture/capture.h"
#include "compositor/fonts.h"

#include <string>

namespace {

// An empty list gives an empty array, not a missing value.
Json endpoints(const std::vector<AudioEndpointInfo>& list) {
    Json out = Json::array();
    for (const AudioEndpointInfo& e : list)
        out.push(Json::object().set("id", e.id).set("name", e.name).set("default", e.isDefault));
    return out;
}

}  // namespace

Json listDevices() {
    Json displays = Json::array();
    int position = 0;
    for (const MonitorInfo& m : listMonitors()) {
        // The shown number is the place in the list, counted from 1, and is separate from the id.
        // A primary display listed second becomes "الشاشة 2 (الرئيسية)".
        std::string name = "الشاشة " + std::to_string(++position);
        if (m.primary) name += " (الرئيسية)";
        displays.push(Json::object()
                          .set("id", m.id)
                          .set("name", name)
                          .set("w", m.w)
                          .set("h", m.h)
                          .set("primary", m.primary));
    }
    Json windows = Json::array();
    // Window ids are sent as text, not as numbers.
    for (const WindowInfo& w : listWindows())
        windows.push(Json::object().set("id", std::to_string(w.id)).set("title", w.title).set("exe", w.exe));
    Json mics = endpoints(listInputDevices());
    Json outputs = endpoints(listOutputDevices());
    Json cameras = Json::array();
    for (const CameraInfo& c : listCameras()) cameras.push(Json::object().set("id", c.id).set("name", c.name));
    Json fonts = Json::array();
    for (std::string& f : listFontFamilies()) fonts.push(Json(std::move(f)));

    return Json::object()
        .set("displays", std::move(displays))
        .set("windows", std::move(windows))
        .set("mics", std::move(mics))
        .set("outputs", std::move(outputs))
        .set("cameras", std::move(cameras))
        .set("fonts", std::move(fonts));
}

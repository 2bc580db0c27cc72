// The fixed scripts the engine adds to every document of a page.
#pragma once

#include <string>

// The binding through which pages post their text messages; the shim below
// offers it to pages as window.chrome.webview.postMessage.
extern const char* const kPageMessageBinding;
// window.chrome.webview.postMessage for text messages (anything else is
// dropped, as the engine reads text only).
std::string pageMessageShim();
// Reports the media addresses a document uses ("mivora-media" messages:
// videos first, then sounds; at most 40 per document) so that the media
// cache can fetch them ahead. Added only while the cache is on.
std::string mediaScannerScript();
// Reports the frame period and display times of the main playing video.
std::string videoTimingScript();
// Mutes or unmutes every media element and audio context of the page,
// now and in documents to come while the flag stays.
std::string muteScript(bool muted);
// The sample script the UI ships (ui/mivora-demo.js beside the engine or
// two folders up), read once; empty when there is none.
const std::string& sampleScript();
// The style script of a page's css.
std::string cssScript(const std::string& css);
// The "mivora-studio" event with a JSON detail.
std::string pageEventScript(const std::string& detailJson);

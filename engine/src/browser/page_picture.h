// Screencast pictures: PNG (which keeps alpha; the browser writes its
// colour already premultiplied) decoded into a PagePicture.
#pragma once

#include "libs/seams/page_services.h"

#include <string_view>

// False for anything that is not a PNG of at most 8192 on a side.
bool decodePagePng(std::string_view png, PagePicture& out);

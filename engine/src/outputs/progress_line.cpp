#include "outputs/progress_line.h"

bool parseProgressLine(std::string_view line, std::string& key, std::string& value) {
    size_t eq = line.find('=');
    if (eq == std::string_view::npos || eq == 0 || eq > 23) return false;
    for (size_t i = 0; i < eq; ++i) {
        char c = line[i];
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
    }
    key.assign(line.substr(0, eq));
    value.assign(line.substr(eq + 1));
    return true;
}

bool positiveDecimal(std::string_view text) {
    if (text.empty() || text[0] < '0' || text[0] > '9') return false;
    bool nonZero = false;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        if (c != '0') nonZero = true;
    }
    return nonZero;
}

void LineSplitter::feed(const char* data, size_t size, const std::function<void(const std::string&)>& onLine) {
    for (size_t i = 0; i < size; ++i) {
        char c = data[i];
        if (c == '\r') continue;
        if (c == '\n' || partial_.size() >= maxLine_) {
            if (!partial_.empty()) onLine(partial_);
            partial_.clear();
            if (c == '\n') continue;
        }
        partial_ += c;
    }
}

void RecentLines::push(std::string line) {
    lines_.push_back(std::move(line));
    if (lines_.size() > 6) lines_.pop_front();
}

std::string RecentLines::joined() const {
    std::string out;
    for (const auto& l : lines_) out += l + "\n";
    return out;
}

#include "shell/integrations.h"

ShellIntegrations::ShellIntegrations(ChatRelayOptions chat) : chat_(std::move(chat)) {}

void ShellIntegrations::init(const ChatHooks& chat, const HostHooks& host) {
    host_ = host;
    // The session cookie comes from the TikTok module; without it the chat
    // relay fetches without one.
    chat_.init(chat);
}

bool ShellIntegrations::openLogin(const std::string&) { return false; }

void ShellIntegrations::handle(const Json& request) {
    if (chat_.handle(request)) return;
    // "tiktok." requests.
    if (!host_.post) return;
    Json reply = Json::object().set("ok", false).set("error", kServiceMissing);
    reply.set("ev", "host.reply");
    reply.set("rid", request.get("rid"));
    host_.post(std::move(reply));
}

void ShellIntegrations::shutdown() { chat_.closeAllSockets(); }

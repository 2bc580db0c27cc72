#include "shell/integrations.h"

#include "shell/tiktok.h"

ShellIntegrations::ShellIntegrations(ChatRelayOptions chat, TiktokModule* tiktok)
    : chat_(std::move(chat)), tiktok_(tiktok) {}

void ShellIntegrations::init(const ChatHooks& chat, const HostHooks& host) {
    host_ = host;
    // The chat relay first, then TikTok; the relay's cookie is the linked
    // account's, asked for at each fetch.
    ChatHooks hooks = chat;
    if (tiktok_) hooks.cookie = [tiktok = tiktok_] { return tiktok->cookie(); };
    chat_.init(hooks);
    if (tiktok_) tiktok_->init(host);
}

bool ShellIntegrations::openLogin(const std::string& username) { return tiktok_ && tiktok_->openLogin(username); }

void ShellIntegrations::handle(const Json& request) {
    if (chat_.handle(request)) return;
    // "tiktok." requests.
    if (tiktok_) {
        tiktok_->handle(request);
        return;
    }
    if (!host_.post) return;
    Json reply = Json::object().set("ok", false).set("error", kServiceMissing);
    reply.set("ev", "host.reply");
    reply.set("rid", request.get("rid"));
    host_.post(std::move(reply));
}

void ShellIntegrations::shutdown() {
    chat_.closeAllSockets();
    if (tiktok_) tiktok_->shutdown();
}

/*
 * Routes UI requests by prefix to the chat relay or the TikTok module, and joins the two by
 * lending the relay the linked account's cookie. init() has to come before requests, since it
 * supplies the hooks used for replies.
 */
#include "shell/integrations.h"

#include "shell/host_reply.h"
#include "shell/tiktok.h"

ShellIntegrations::ShellIntegrations(ChatRelayOptions chat, TiktokModule* tiktok)
    : chat_(std::move(chat)),
      tiktok_(tiktok),
      requests_({
          RequestRow{"chat.", [this](const Json& r) { chat_.handle(r); }, true},
          RequestRow{"tiktok.", [this](const Json& r) { handleTiktok(r); }, true},
      }) {}

void ShellIntegrations::init(const ChatHooks& chat, const HostHooks& host) {
    host_ = host;
    // The chat relay first, then TikTok; the relay's cookie is the linked
    // account's, asked for at each fetch.
    ChatHooks hooks = chat;
    // Replaces any cookie hook the caller passed; without a TikTok module the caller's own stays.
    if (tiktok_) hooks.cookie = [tiktok = tiktok_] { return tiktok->cookie(); };
    chat_.init(hooks);
    if (tiktok_) tiktok_->init(host);
}

bool ShellIntegrations::openLogin(const std::string& username) { return tiktok_ && tiktok_->openLogin(username); }

void ShellIntegrations::handle(const Json& request) { requests_.dispatch(request); }

void ShellIntegrations::handleTiktok(const Json& request) {
    if (tiktok_) return tiktok_->handle(request);
    // Before init(), or with no post hook given, there is nowhere to send the refusal, so the
    // request is dropped.
    if (!host_.post) return;
    host_.post(hostReplyMessage(request, Json::object().set("ok", false).set("error", kServiceMissing)));
}

void ShellIntegrations::shutdown() {
    chat_.closeAllSockets();
    if (tiktok_) tiktok_->shutdown();
}

// The shell's TikTok LIVE and chat modules behind the Integrations
// interface: its table hands "chat." requests to the chat relay and
// "tiktok." requests to the TikTok module, whose linked account gives the
// relay its cookie.
#pragma once

#include "shell/chat_relay.h"
#include "shell/request_table.h"
#include "shell/services.h"

class TiktokModule;

class ShellIntegrations final : public Integrations {
public:
    // `tiktok` (may be null: its requests are answered as not available)
    // outlives this object.
    ShellIntegrations(ChatRelayOptions chat, TiktokModule* tiktok);

    void init(const ChatHooks& chat, const HostHooks& host) override;
    bool openLogin(const std::string& username) override;
    void handle(const Json& request) override;
    void shutdown() override;

private:
    // A missing module's requests are answered as not available.
    void handleTiktok(const Json& request);

    ChatRelay chat_;
    TiktokModule* tiktok_;
    HostHooks host_;
    const RequestTable requests_;
};

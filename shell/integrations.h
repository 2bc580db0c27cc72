// The shell's TikTok LIVE and chat modules behind the Integrations
// interface: the chat relay now; TikTok requests are answered as not
// available until the TikTok module joins here.
#pragma once

#include "shell/chat_relay.h"
#include "shell/services.h"

class ShellIntegrations final : public Integrations {
public:
    explicit ShellIntegrations(ChatRelayOptions chat);

    void init(const ChatHooks& chat, const HostHooks& host) override;
    bool openLogin(const std::string& username) override;
    void handle(const Json& request) override;
    void shutdown() override;

private:
    ChatRelay chat_;
    HostHooks host_;
};

#pragma once
// Agent-input notifications as the shell sees them: the set-up in setup, the click listener and
// the two page commands.

#include <string>

#include "notifications/agent_notifications.h"
#include "shell/shell.h"

namespace notifications {

// Setup, main thread: connects the notification service and installs the click listener; on
// failure logs "Agent input notifications unavailable: {}" and leaves `notifications` not ready.
void init(shell::App& app, AgentNotifications& notifications);

// The click listener: brings "main" forward and, when its page is trusted, emits
// "agent-input-notification-open" with the chat id to it. Main thread.
void on_action(shell::App& app, const NotificationAction& action);

// The page commands, on a task worker (they wait for the main thread and the bus).
void show_agent_input_notification(AgentNotifications& notifications,
                                   const shell::InvocationPtr& invocation, std::string chat_id);
void agent_notification_permission(AgentNotifications& notifications,
                                   const shell::InvocationPtr& invocation);

} // namespace notifications

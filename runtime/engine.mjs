// The one place the adapter reaches the agent engine. Only what is imported
// here goes into the bundle, so the engine's shell, file-system, MCP and
// sandbox plugins (which need spawns, addons, workers or writes) stay out.
import { Context } from '@deepseek-ai/cordis';
import { LlmRuntime, LlmAdapter, createUserMessage } from '@deepseek-ai/dsh-llm';
import { SessionStore } from '@deepseek-ai/dsh-session';
import { SessionProjectionRegistry } from '@deepseek-ai/dsh-session-projection';
import { AgentRegistry } from '@deepseek-ai/dsh-agent';
import { SystemPrompt } from '@deepseek-ai/dsh-system-prompt';
import { ToolRuntime } from '@deepseek-ai/dsh-tools';
import { AgentLoop } from '@deepseek-ai/dsh-agent-loop';

export { ENGINE_VERSION } from './version.mjs';

// Loaded in this order and disposed in reverse. The engine runs tool bodies
// inside its tool service; it publishes no separate executor service.
export const SERVICES = [SessionStore, SessionProjectionRegistry, AgentRegistry, LlmRuntime, SystemPrompt, ToolRuntime, AgentLoop];

export function createContext() {
  return new Context();
}

export const ProviderBase = LlmAdapter;

export { createUserMessage };

// A small stand-in for the agent engine with the same surface as
// runtime/engine.mjs. Its loop keeps the two behaviours the adapter relies
// on: a failed model round ends the turn with an agent error, and a failed
// tool call reaches the model as an error result while the turn goes on.

// `loaded` holds every service's loading until it settles; `earlier` are
// engine messages put before the question.
export function createFakeEngine({ system, loaded = Promise.resolve(), earlier = [] } = {}) {
  const seen = { tools: new Map(), sections: [], disposed: [], agents: [], requests: [] };

  class ProviderBase {}

  function createUserMessage(input) {
    return { ...input, role: 'user', id: 'm' + Math.random() };
  }

  class FakeAgent {
    constructor(ctx, options) {
      this.ctx = ctx;
      this.options = options;
      this.controller = new AbortController();
      this.idle = Promise.resolve();
      // After a cancel the turn stays open until released, so a test can
      // still talk to the adapter in between.
      this.held = new Promise((resolve) => { this.release = resolve; });
    }

    followup(message) {
      this.idle = this.run(message);
    }

    whenIdle() {
      return this.idle;
    }

    cancel() {
      this.controller.abort();
    }

    endTurn(reason) {
      this.ctx.emit('session/event', null, { type: 'turn/end', data: { reason } });
    }

    async run(question) {
      const { ctx, controller } = this;
      const signal = controller.signal;
      const messages = [...earlier, question];
      ctx.emit('session/event', null, { type: 'turn/start', data: {} });
      for (;;) {
        const adapter = ctx.adapters.get(this.options.agentOptions.provider);
        const request = { provider: 'qel', model: 'support', messages: [...messages], signal, ...(system ? { system } : {}) };
        seen.requests.push(request);
        const chunks = [];
        try {
          for await (const chunk of adapter.stream(request)) chunks.push(chunk);
        } catch (error) {
          ctx.emit('agent/error', { agent: this, error });
          this.endTurn({ kind: signal.aborted ? 'aborted' : 'error' });
          return;
        }
        const blocks = chunks.filter((c) => c.type === 'block-end').map((c) => c.block);
        messages.push({ role: 'assistant', content: blocks, source: { kind: 'model' } });
        ctx.emit('session/event', null, { type: 'assistant/message', data: {} });
        if (chunks.at(-1).reason.kind !== 'tool-calls') {
          this.endTurn({ kind: 'completed' });
          return;
        }
        for (const block of blocks.filter((b) => b.type === 'tool-call')) {
          const tool = seen.tools.get(block.name);
          let text;
          let isError = false;
          try {
            if (!tool) throw new Error('unknown tool ' + block.name);
            const args = JSON.parse(block.arguments);
            text = tool.output.render(args, await tool.execute(args, { callId: block.id, signal }))[0].text;
          } catch (error) {
            text = 'Error: ' + error.message;
            isError = true;
          }
          messages.push({
            role: 'user',
            source: { kind: 'tool', callId: block.id },
            content: [{ type: 'tool-result', toolCallId: block.id, content: [{ type: 'text', text }], isError }]
          });
          if (signal.aborted) {
            await this.held;
            this.endTurn({ kind: 'aborted' });
            return;
          }
        }
      }
    }
  }

  const services = {
    sessions: () => ({}),
    sessionProjections: () => ({}),
    agents: (ctx) => ({
      async create(options) {
        const agent = new FakeAgent(ctx, options);
        seen.agents.push(agent);
        return { agent, dispose: async () => seen.disposed.push('agent') };
      }
    }),
    llm: (ctx) => ({ registerAdapter: (ids, adapter) => ids.forEach((id) => ctx.adapters.set(id, adapter)) }),
    systemPrompt: () => ({ section: (s) => seen.sections.push(s) }),
    tools: () => ({ register: (definition) => seen.tools.set(definition.name, definition) }),
    agentLoop: () => ({})
  };

  const SERVICES = Object.entries(services).map(([name, make]) => Object.assign((ctx) => { ctx[name] = make(ctx); }, { serviceName: name }));

  function createContext() {
    const listeners = new Map();
    return {
      adapters: new Map(),
      plugin(service) {
        service(this);
        return Object.assign(loaded.then(() => {}), { dispose: async () => seen.disposed.push(service.serviceName) });
      },
      effect: (fn) => fn(),
      on(name, fn) {
        listeners.set(name, [...(listeners.get(name) || []), fn]);
      },
      emit(name, ...args) {
        for (const fn of listeners.get(name) || []) fn(...args);
      },
      fiber: { dispose: async () => seen.disposed.push('context') }
    };
  }

  return { engine: { ENGINE_VERSION: '0.0.0-fake', SERVICES, createContext, ProviderBase, createUserMessage }, seen };
}

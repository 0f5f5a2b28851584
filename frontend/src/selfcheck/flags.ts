// The window flags by which the native side tells the page, before it renders, which
// self-check to run instead of the application. Kept apart from the checks themselves
// so that the main script carries only this test.

export interface GateFlag {
  commands: readonly unknown[];
  ordinary: boolean;
}

/** The gate flag the native side injected, or undefined when the page is not a gate run. */
export function gateFlag(): GateFlag | undefined {
  try {
    const flag = (globalThis as { __NF_NATIVE_AUTH_GATE__?: unknown }).__NF_NATIVE_AUTH_GATE__;
    if (flag === null || typeof flag !== 'object') return undefined;
    const { commands, ordinary } = flag as { commands?: unknown; ordinary?: unknown };
    if (!Array.isArray(commands) || typeof ordinary !== 'boolean') return undefined;
    return { commands, ordinary };
  } catch {
    return undefined;
  }
}

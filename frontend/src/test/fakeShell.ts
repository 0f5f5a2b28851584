// A stand-in for the desktop shell's injected bridge: every invoke is recorded with its
// arguments and the fake time it was made, and stays pending until the test settles it.
import { vi } from 'vitest';

export interface FakeCall {
  name: string;
  args: unknown;
  at: number;
  resolve(value: unknown): void;
  reject(error: unknown): void;
}

export interface FakeShell {
  calls: FakeCall[];
  /** The calls of one command, in the order they were made. */
  callsOf(name: string): FakeCall[];
  /** Delivers a native event to the page's listeners. */
  emit(event: string, payload: unknown): void;
  remove(): void;
}

export function installFakeShell(): FakeShell {
  const calls: FakeCall[] = [];
  const listeners = new Map<string, Set<(message: { event: string; payload: unknown }) => void>>();
  const invoke = vi.fn((name: string, args: unknown) => {
    return new Promise((resolve, reject) => {
      calls.push({ name, args, at: Date.now(), resolve, reject });
    });
  });
  const listen = (event: string, handler: (message: { event: string; payload: unknown }) => void) => {
    if (!listeners.has(event)) listeners.set(event, new Set());
    listeners.get(event)!.add(handler);
    return () => listeners.get(event)!.delete(handler);
  };
  Object.defineProperty(window, '__NIVRA__', {
    value: Object.freeze({ native: true, invoke, listen }),
    configurable: true,
  });
  return {
    calls,
    callsOf: (name) => calls.filter((call) => call.name === name),
    emit: (event, payload) => {
      for (const handler of listeners.get(event) ?? []) handler({ event, payload });
    },
    remove: () => {
      delete (window as { __NIVRA__?: unknown }).__NIVRA__;
    },
  };
}

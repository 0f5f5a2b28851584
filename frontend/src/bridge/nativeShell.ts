// The page's raw access to the desktop shell. Before any page script runs the shell
// puts a frozen `window.__NIVRA__` into the page: `native` (true), `invoke(name, args)`
// returning a promise of the reply (rejecting with a plain {code, message} record) and
// `listen(event, handler)` returning its unlisten function. In a plain browser none of
// it exists, and every operation here says so instead of failing.

/** A failure as the native side sends it, or as the front end makes it itself. */
export interface ErrorValue {
  code: string;
  message?: string;
}

/** The front end's own code for "this needs the installed program". */
export const NATIVE_REQUIRED = 'NATIVE_REQUIRED';

interface InjectedShell {
  native?: unknown;
  invoke?: (name: string, args: object) => Promise<unknown>;
  listen?: (event: string, handler: (message: { event: string; payload: unknown }) => void) => unknown;
}

function injectedShell(): InjectedShell | undefined {
  try {
    const shell = (globalThis as { __NIVRA__?: unknown }).__NIVRA__;
    return shell !== null && typeof shell === 'object' ? (shell as InjectedShell) : undefined;
  } catch {
    return undefined;
  }
}

/**
 * True when the page runs inside the desktop shell (the shell's presence flag).
 * Adapters read it once, when they are made, and keep the answer.
 */
export function nativeAvailable(): boolean {
  try {
    return injectedShell()?.native === true;
  } catch {
    return false;
  }
}

/** True when the shell's invoke function is present (the connection adapter's test). */
export function nativeInvokePresent(): boolean {
  try {
    return typeof injectedShell()?.invoke === 'function';
  } catch {
    return false;
  }
}

/**
 * Sends one command: the name and the argument record (`{payload: request}` for every
 * command of the program's own) go to the shell unchanged, and its promise comes back
 * as it is: the reply, or a rejection with the native error value exactly as received.
 * No retry, no report, no check. Outside the shell it rejects with {code: NATIVE_REQUIRED}.
 */
export function invokeCommand(name: string, args: object = {}): Promise<unknown> {
  const shell = injectedShell();
  const invoke = shell?.invoke;
  if (typeof invoke !== 'function') {
    return Promise.reject<unknown>({ code: NATIVE_REQUIRED });
  }
  try {
    return invoke.call(shell, name, args);
  } catch (error) {
    return Promise.reject<unknown>(error);
  }
}

/**
 * Subscribes `handler` to the native event `event`; it receives each event's JSON body.
 * Returns the operation that ends the subscription (safe to call more than once).
 * Outside the shell nothing is ever delivered and the returned operation does nothing.
 */
export function listenNativeEvent(event: string, handler: (payload: unknown) => void): () => void {
  const shell = injectedShell();
  const listen = shell?.listen;
  if (typeof listen !== 'function') return () => {};
  let unlisten: unknown;
  try {
    unlisten = listen.call(shell, event, (message) => handler(message?.payload));
  } catch {
    return () => {};
  }
  let ended = false;
  return () => {
    if (ended) return;
    ended = true;
    if (typeof unlisten === 'function') {
      try {
        unlisten();
      } catch {
        // The shell already dropped the listener (the page is going away).
      }
    }
  };
}

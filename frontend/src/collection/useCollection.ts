// React glue for the collection: the frame's runner (made and started with the
// signed-in frame, stopped when it goes), the context through which screens find it,
// subscriptions to its snapshot and completion signal, and the screens' requests for
// fresh data while the first sync stalls.
import { createContext, useContext, useEffect, useState, useSyncExternalStore } from 'react';
import { isSignedIn, type ConnectionStatus } from '../connection/connectionAdapter';
import { createCollectionAdapter, type CollectionAdapter } from './collectionAdapter';
import { createCollectionRunner, type CollectionRunner, type CompletionSignal, type RunnerSnapshot } from './collectionRunner';

/** The signed-in frame's runner; null outside a frame (screens then show no collection state). */
export const CollectionRunnerContext = createContext<CollectionRunner | null>(null);

export function useCollectionRunnerContext(): CollectionRunner | null {
  return useContext(CollectionRunnerContext);
}

/**
 * The runner of the frame that mounts this hook, with one adapter per workspace: made
 * once, given the scope whenever it changes, started on mount and stopped on unmount (StrictMode's second mount starts it
 * again from a fresh read).
 */
export function useFrameCollectionRunner(workspace: string, authorityGeneration: number, authorized: boolean): CollectionRunner {
  const [runner] = useState(() => createCollectionRunner());
  const [adapters] = useState(() => new Map<string, CollectionAdapter>());
  useEffect(() => {
    let adapter = adapters.get(workspace);
    if (!adapter) {
      adapter = createCollectionAdapter(workspace);
      adapters.set(workspace, adapter);
    }
    runner.updateScope({ workspace, adapter, authorityGeneration, authorized });
  }, [runner, adapters, workspace, authorityGeneration, authorized]);
  useEffect(() => {
    runner.start();
    return () => runner.stop();
  }, [runner]);
  return runner;
}

export function useRunnerSnapshot(runner: CollectionRunner): RunnerSnapshot {
  return useSyncExternalStore(runner.subscribe, runner.getSnapshot, runner.getSnapshot);
}

const NO_SIGNAL: CompletionSignal = { refreshCount: 0, firstSyncDone: false };
const noSubscription = () => () => {};
const noSignal = () => NO_SIGNAL;

/** The completion signal of the frame's runner (a still signal outside a frame). */
export function useCompletionSignal(): CompletionSignal {
  const runner = useCollectionRunnerContext();
  return useSyncExternalStore(runner?.subscribeSignal ?? noSubscription, runner?.getSignal ?? noSignal, runner?.getSignal ?? noSignal);
}

/** The present time in epoch ms, renewed every `everyMs` while `active`. */
export function useTicker(active: boolean, everyMs: number): number {
  const [now, setNow] = useState(Date.now);
  useEffect(() => {
    setNow(Date.now());
    if (!active) return;
    const timer = setInterval(() => setNow(Date.now()), everyMs);
    return () => clearInterval(timer);
  }, [active, everyMs]);
  return now;
}

// Requests for fresh marketplace data from any screen, counted for the page's life.
let freshAsked = 0;
const freshListeners = new Set<() => void>();
const subscribeFresh = (listener: () => void) => {
  freshListeners.add(listener);
  return () => freshListeners.delete(listener);
};
const getFreshAsked = () => freshAsked;

/** A screen asks for fresh marketplace data (its refresh button). */
export function askFreshCollectionData(): void {
  freshAsked += 1;
  for (const listener of [...freshListeners]) listener();
}

/**
 * The connection is signed in with its identity verified, no error, not busy, and yet
 * its first sync is not ready.
 */
export function firstSyncStalled(state: ConnectionStatus): boolean {
  return isSignedIn(state) && state.errorCode === null && !state.busy && !state.initialSyncReady;
}

/**
 * Tells the runner when its first sync stalls and a screen asked for fresh data since
 * this frame mounted; the runner then reads once more after a complete status.
 */
export function useStalledSyncWatch(runner: CollectionRunner, state: ConnectionStatus): void {
  const asked = useSyncExternalStore(subscribeFresh, getFreshAsked, getFreshAsked);
  const [askedAtMount] = useState(asked);
  const stalled = firstSyncStalled(state) && asked > askedAtMount;
  useEffect(() => {
    runner.setConnectionStalled(stalled);
  }, [runner, stalled]);
}

// Per-screen activity logs of each workspace. Lines carry the authority generation
// they were written under: a line of an older generation than one already seen for the
// workspace is dropped, and a screen reads only the lines of the generation it was
// opened under. Every text is masked before it is stored. A subscribed store for
// useSyncExternalStore: each change replaces the list, so snapshots compare by identity.
import { useCallback, useSyncExternalStore } from 'react';
import { maskSecrets } from './maskSecrets';

export interface ActivityLine {
  /** Page-wide, increasing from 1. */
  id: number;
  /** Epoch milliseconds. */
  at: number;
  /** A short word chosen by the caller: "ok", "error" and "info" are used. */
  tone: string;
  /** The masked message. */
  text: string;
  /** Protects the line from trimming while unkept lines remain. */
  keep: boolean;
}

export const MAX_ACTIVITY_LINES = 200;

interface ScreenLog {
  generation: number;
  lines: readonly ActivityLine[];
}

const NO_LINES: readonly ActivityLine[] = Object.freeze([]);
const highestGeneration = new Map<string, number>();
const logs = new Map<string, Map<string, ScreenLog>>();
const listeners = new Set<() => void>();
let nextId = 1;

function notify(): void {
  for (const listener of [...listeners]) listener();
}

/**
 * Appends a line to the log of `screen` in `workspace` under `generation` (dropped when
 * an older generation than one already seen). `keep` defaults to true for the tones
 * "ok" and "error". Beyond 200 lines the oldest unkept line goes, or the oldest line
 * when every line is kept.
 */
export function appendActivity(
  workspace: string,
  generation: number,
  screen: string,
  tone: string,
  text: string,
  at: number = Date.now(),
  keep: boolean = tone === 'ok' || tone === 'error',
): void {
  const highest = highestGeneration.get(workspace);
  if (highest !== undefined && generation < highest) return;
  highestGeneration.set(workspace, generation);

  let screens = logs.get(workspace);
  if (!screens) logs.set(workspace, (screens = new Map()));
  const current = screens.get(screen);
  const lines = current && current.generation === generation ? [...current.lines] : [];
  lines.push({ id: nextId++, at, tone, text: maskSecrets(text), keep });
  if (lines.length > MAX_ACTIVITY_LINES) {
    const unkept = lines.findIndex((line) => !line.keep);
    lines.splice(unkept === -1 ? 0 : unkept, 1);
  }
  screens.set(screen, { generation, lines });
  notify();
}

/**
 * Starts `workspace` afresh under `generation`: raises its highest generation to at
 * least this one and deletes every screen log of another generation, notifying
 * subscribers when anything was deleted. Does nothing for an unknown (null) generation.
 */
export function resetActivity(workspace: string, generation: number | null): void {
  if (generation === null) return;
  const highest = highestGeneration.get(workspace);
  highestGeneration.set(workspace, highest === undefined ? generation : Math.max(highest, generation));
  const screens = logs.get(workspace);
  if (!screens) return;
  let deleted = false;
  for (const [screen, log] of screens) {
    if (log.generation !== generation) {
      screens.delete(screen);
      deleted = true;
    }
  }
  if (deleted) notify();
}

/** The lines of a screen under `generation`; lines of another generation read as none. */
export function activityLines(workspace: string, generation: number | null, screen: string): readonly ActivityLine[] {
  const log = logs.get(workspace)?.get(screen);
  return log && generation !== null && log.generation === generation ? log.lines : NO_LINES;
}

/** Calls `listener` after every change; returns the operation that stops it. */
export function subscribeActivity(listener: () => void): () => void {
  listeners.add(listener);
  return () => {
    listeners.delete(listener);
  };
}

/** The current lines of a screen, re-rendering the component when they change. */
export function useActivityLines(workspace: string, generation: number | null, screen: string): readonly ActivityLine[] {
  const read = useCallback(() => activityLines(workspace, generation, screen), [workspace, generation, screen]);
  return useSyncExternalStore(subscribeActivity, read, read);
}

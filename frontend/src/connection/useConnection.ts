// React glue for the connection: the session's view, the saved-account readers and
// the derived facts the sign-in forms share.
import { useEffect, useState, useSyncExternalStore } from 'react';
import { isWorkBusy } from '../bridge/errorValue';
import { accountTagFor, UNSAVED_ACCOUNT_TAG } from './accountTag';
import type { ConnectionAdapter, SavedAccount, SavedAccountKind } from './connectionAdapter';
import type { ConnectionSession, SessionView } from './session';

export function useSessionView(session: ConnectionSession): SessionView {
  return useSyncExternalStore(session.subscribe, session.getSnapshot, session.getSnapshot);
}

/** Codes after which the browser holds no sign-in that is worth re-checking. */
const FORM_STOPPED = new Set(['CHROME_LOGIN_FORM_UNAVAILABLE', 'CHROME_LOGIN_PAGE_CHANGED', 'CHROME_LOGIN_INPUT_INVALID']);

/**
 * A sign-in is waiting in the opened browser: Chrome runs, the phase is past
 * "browserReady", and the last failure did not stop the form.
 */
export function browserSignInWaiting(view: SessionView): boolean {
  const { state } = view;
  const lastCode = view.lastActionCode ?? state.errorCode;
  return state.chromeRunning && state.phase !== 'browserReady' && !(lastCode !== null && FORM_STOPPED.has(lastCode));
}

/** Phases in which the saved account of the current step is read again. */
const SAVED_READ_PHASES = new Set(['disconnected', 'memberReady', 'browserReady', 'loginRequired']);

export interface SavedAccountRead {
  account: SavedAccount | null;
  /** The read failed: the ACCOUNT_STORAGE message is due. */
  failed: boolean;
}

/**
 * Reads the saved account of `kind` whenever nothing is in flight and the phase is one
 * in which the sign-in forms are filled; keeps the last answer. Outside the shell
 * nothing is read.
 */
export function useSavedAccountForForm(adapter: ConnectionAdapter, view: SessionView, kind: SavedAccountKind): SavedAccountRead {
  const [read, setRead] = useState<SavedAccountRead>({ account: null, failed: false });
  const due = adapter.available && !view.waiting && SAVED_READ_PHASES.has(view.state.phase);
  const key = due ? `${kind}:${view.state.phase}:${view.state.generation}` : null;
  useEffect(() => {
    if (key === null) return;
    let live = true;
    adapter.savedAccount(kind).then(
      (account) => live && setRead({ account, failed: false }),
      () => live && setRead((previous) => ({ account: previous.account, failed: true })),
    );
    return () => {
      live = false;
    };
  }, [adapter, kind, key]);
  return read;
}

/**
 * The saved account of `kind` read once while `active` (and again when `active` turns
 * on anew), retried every 1,500 ms while it fails with WORK_BUSY, at most 40 reads.
 * Undefined until a read succeeds or gives up; null after it gave up.
 */
export function useSavedAccountWhile(adapter: ConnectionAdapter, kind: SavedAccountKind, active: boolean): SavedAccount | null | undefined {
  const [account, setAccount] = useState<SavedAccount | null | undefined>(undefined);
  useEffect(() => {
    if (!active) {
      setAccount(undefined);
      return;
    }
    let live = true;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const attempt = (n: number) => {
      adapter.savedAccount(kind).then(
        (value) => live && setAccount(value),
        (error) => {
          if (!live) return;
          if (isWorkBusy(error) && n < 40) timer = setTimeout(() => attempt(n + 1), 1500);
          else setAccount(null);
        },
      );
    };
    attempt(1);
    return () => {
      live = false;
      if (timer !== undefined) clearTimeout(timer);
    };
  }, [adapter, kind, active]);
  return account;
}

/** The account tag for the ask screens: "k…" for a saved and confirmed account, else "unsaved". */
export function useAccountTag(adapter: ConnectionAdapter, authorized: boolean): string {
  const account = useSavedAccountWhile(adapter, 'kream', authorized);
  return account ? accountTagFor(account) : UNSAVED_ACCOUNT_TAG;
}

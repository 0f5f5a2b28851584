// The application's root: one connection session for the workspace, the wait while
// the first status is read, the sign-in screens, and the signed-in frame, rebuilt for
// every new pair of workspace and authority generation. Outside the desktop shell the
// sign-in cannot succeed; the sign-in screen then offers the browser preview instead.
import { useEffect, useRef, useState } from 'react';
import { resetActivity } from './bridge/activityLog';
import { createConnectionAdapter, isSignedIn, type ConnectionAdapter } from './connection/connectionAdapter';
import { createConnectionSession, type ConnectionSession } from './connection/session';
import { PendingScreen, SignInScreen } from './connection/SignInScreen';
import { useSessionView } from './connection/useConnection';
import { resetHoldingsStore } from './dashboard/holdings';
import { resetInventoryControllers } from './inventory/inventoryController';
import { MainFrame } from './shell/MainFrame';
import { PreviewFrame } from './shell/PreviewFrame';
import { readPreferences } from './shell/preferences';
import type { ScreenComponent } from './shell/screens';
import type { ScreenId } from './shell/navigation';

/** The one workspace this front end works in. */
export const WORKSPACE = 'lab-main';
/** The longest the wait screen shows before the sign-in screen. */
export const PENDING_LIMIT_MS = 3500;

interface Connection {
  adapter: ConnectionAdapter;
  session: ConnectionSession;
}

// One adapter and session per workspace for the page's life, so StrictMode's second
// mount finds the same ones.
const connections = new Map<string, Connection>();

function connectionFor(workspace: string): Connection {
  let connection = connections.get(workspace);
  if (!connection) {
    const adapter = createConnectionAdapter(workspace);
    connection = { adapter, session: createConnectionSession(adapter) };
    connections.set(workspace, connection);
  }
  return connection;
}

/** Drops the page's sessions (tests start each render afresh). */
export function resetConnectionsForTests(): void {
  for (const { session } of connections.values()) session.stop();
  connections.clear();
}

export interface AppProps {
  /** The screens of the frame; defaults to the registered ones. */
  screens?: Partial<Record<ScreenId, ScreenComponent>>;
  /** True while a KREAM read runs; the collection runner supplies it. */
  collectionReading?: () => boolean;
}

export function App({ screens, collectionReading }: AppProps = {}) {
  const workspace = WORKSPACE;
  const { adapter, session } = connectionFor(workspace);
  const view = useSessionView(session);
  const [waitOver, setWaitOver] = useState(false);

  useEffect(() => {
    session.start();
    return () => session.stop();
  }, [session]);

  useEffect(() => {
    const timer = setTimeout(() => setWaitOver(true), PENDING_LIMIT_MS);
    return () => clearTimeout(timer);
  }, []);

  // Activity logs of an older sign-in are dropped when a new one is confirmed.
  const generation = view.authorized ? view.state.authorityGeneration : null;
  useEffect(() => {
    resetActivity(workspace, generation);
  }, [workspace, generation]);

  // Signing out drops every inventory controller, the page's inventory adapter and the
  // holdings snapshot, so the next sign-in reads everything afresh and late results of
  // this one go nowhere.
  const wasSignedIn = useRef(false);
  useEffect(() => {
    if (generation !== null) {
      wasSignedIn.current = true;
    } else if (wasSignedIn.current) {
      wasSignedIn.current = false;
      resetInventoryControllers();
      resetHoldingsStore();
    }
  }, [generation]);

  const [preview, setPreview] = useState(false);

  if (view.authorized) {
    return (
      <MainFrame
        key={`${workspace}:${view.state.authorityGeneration}`}
        session={session}
        adapter={adapter}
        workspace={workspace}
        authorityGeneration={view.state.authorityGeneration}
        screens={screens}
        collectionReading={collectionReading}
      />
    );
  }
  if (preview && !adapter.available) return <PreviewFrame workspace={workspace} onLeave={() => setPreview(false)} />;
  const reduceMotion = readPreferences().reduceMotion;
  const pendingOver = waitOver || view.error !== null || (view.initialized && !isSignedIn(view.state));
  if (!pendingOver) return <PendingScreen reduceMotion={reduceMotion} />;
  return (
    <SignInScreen
      session={session}
      adapter={adapter}
      view={view}
      reduceMotion={reduceMotion}
      onOpenPreview={adapter.available ? undefined : () => setPreview(true)}
    />
  );
}

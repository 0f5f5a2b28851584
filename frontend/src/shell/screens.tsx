// How the frame finds the screen of each navigation entry. Feature modules register
// their screen component here; an entry without one shows a placeholder until its
// module arrives.
import { useMemo, useSyncExternalStore, type ComponentType } from 'react';
import { PageHeader } from '../components/PageHeader';
import { DashboardScreen } from '../dashboard/DashboardScreen';
import { inventoryHoldingsView, useHoldingsStore } from '../dashboard/holdings';
import { createSalesAdapter } from '../dashboard/salesAdapter';
import type { CollectionCheck } from '../dashboard/salesReply';
import { checkCollectionStatus } from '../collection/collectionAdapter';
import { useCollectionRunnerContext, useCompletionSignal } from '../collection/useCollection';
import { ActivityScreen } from '../inventory/ActivityScreen';
import { InventoryScreen } from '../inventory/InventoryScreen';
import { LegacyScreen } from '../legacy/LegacyScreen';
import { RecoveryScreen } from '../inventory/RecoveryScreen';
import type { ScreenId } from './navigation';
import type { Preferences } from './preferences';

/** What the frame hands every screen. */
export interface ScreenProps {
  workspace: string;
  /** The session is authorised (always true while the frame exists, kept for adapters). */
  authorized: boolean;
  authorityGeneration: number;
  /** The display preferences the frame read when it was built (or last saved). */
  preferences: Preferences;
  /** The account tag of the signed-in KREAM account ("k…" or "unsaved"). */
  accountTag: string;
  go: (screen: ScreenId) => void;
  openHelp: () => void;
  openAccount: () => void;
}

export type ScreenComponent = ComponentType<ScreenProps>;

/**
 * The registered screens. Add one line per feature screen, for example
 * `inventory: InventoryScreen`, importing the component at the top of this file.
 */
export const SCREENS: Partial<Record<ScreenId, ScreenComponent>> = {
  overview: DashboardEntry,
  inventory: InventoryEntry,
  legacy: LegacyEntry,
  data: RecoveryEntry,
  activity: ActivityEntry,
};

// The inventory screens keep their state in the controller of the workspace and
// authority generation, so a new sign-in starts them afresh.
function InventoryEntry({ workspace, authorized, authorityGeneration, preferences, go }: ScreenProps) {
  const { refreshCount } = useCompletionSignal();
  const { store, state } = useHoldingsStore(workspace, authorityGeneration, authorized, refreshCount);
  const holdings = useMemo(() => inventoryHoldingsView(state, store.refresh), [state, store]);
  return (
    <InventoryScreen
      workspace={workspace}
      generation={authorityGeneration}
      authorised={authorized}
      holdings={holdings}
      saleDeductMode={preferences.saleDeduct}
      compact={preferences.density === 'compact'}
      onOpenRecovery={() => go('data')}
    />
  );
}

// The collection state a sales reply carries is read with the collection's own strict
// status check; a status that fails it counts as unknown.
const collectionCheck: CollectionCheck = (value, workspace) => {
  try {
    const status = checkCollectionStatus(value, workspace);
    return { phase: status.phase, historyHold: status.historyHold };
  } catch {
    return undefined;
  }
};

const noSubscription = () => () => {};
const noHold = () => false;

function DashboardEntry({ workspace, authorized, authorityGeneration, go, openAccount }: ScreenProps) {
  const { refreshCount } = useCompletionSignal();
  const runner = useCollectionRunnerContext();
  const historyHold = useSyncExternalStore(
    runner?.subscribe ?? noSubscription,
    runner ? () => runner.getSnapshot().status.historyHold : noHold,
    runner ? () => runner.getSnapshot().status.historyHold : noHold,
  );
  const salesAdapter = useMemo(() => createSalesAdapter(workspace, authorityGeneration, { collectionCheck }), [workspace, authorityGeneration]);
  return (
    <DashboardScreen
      workspace={workspace}
      generation={authorityGeneration}
      authorised={authorized}
      go={go}
      openAccount={openAccount}
      refreshSignal={refreshCount}
      historyHold={historyHold}
      salesAdapter={salesAdapter}
    />
  );
}

function LegacyEntry({ workspace }: ScreenProps) {
  return <LegacyScreen workspace={workspace} />;
}

function RecoveryEntry({ workspace, authorityGeneration, openAccount }: ScreenProps) {
  return <RecoveryScreen workspace={workspace} generation={authorityGeneration} onOpenAccount={openAccount} />;
}

function ActivityEntry({ workspace, authorityGeneration }: ScreenProps) {
  return <ActivityScreen workspace={workspace} generation={authorityGeneration} />;
}

export function PlaceholderScreen({ title }: { title: string }) {
  return (
    <section className="placeholder-screen">
      <PageHeader title={title} />
      <p className="hint">이 화면은 다음 업데이트에서 열립니다.</p>
    </section>
  );
}

/** What the marketplace pane reports to the frame. */
export interface MarketPaneReport {
  /** An auto-bid run is running, and how many rows it holds. */
  autoBid: { running: boolean; rows: number };
  /** Other work of the pane (an anchor, a handed-over change, a registration run) needs it kept. */
  keepAlive: boolean;
  /** A bid whose result is unknown, by lane; null when there is none. */
  pendingBid: 'storage' | 'normal' | null;
}

export const IDLE_MARKET_PANE: MarketPaneReport = { autoBid: { running: false, rows: 0 }, keepAlive: false, pendingBid: null };

/** What the frame hands the marketplace pane besides the screen props. */
export interface MarketPaneProps extends ScreenProps {
  /** The tab to show ("normal", "normalauto", "storageauto", "storage" or "receipt"). */
  tab: string;
  /** False while another screen is current and the pane only works in the background. */
  visible: boolean;
  /** Tells the frame the pane's state; the frame keeps the pane while it needs to live. */
  report: (state: MarketPaneReport) => void;
}

/**
 * The marketplace pane (the tabs kream, kreamAuto, storageAuto, storagePrice and
 * receipt share one component that lives on while its background work runs). Set by
 * its feature module; until then those screens show placeholders.
 */
export const MARKET_PANE: { component: ComponentType<MarketPaneProps> | null } = { component: null };

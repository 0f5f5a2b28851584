// The collection's chip in the top bar's sync slot: what the runner is doing, refreshed
// every 15 s while the read is complete so its relative times stay true.
import type { CollectionRunner } from './collectionRunner';
import { pillText } from './collectionTexts';
import { useRunnerSnapshot, useTicker } from './useCollection';
import './collection.css';

export function SyncPill({ runner }: { runner: CollectionRunner }) {
  const snapshot = useRunnerSnapshot(runner);
  const now = useTicker(snapshot.mode === 'complete', 15_000);
  const pill = pillText(snapshot, now);
  if (pill === null) return null;
  return (
    <div className={`sync-pill sync-${snapshot.mode}`}>
      <span title={pill.title}>{pill.text}</span>
      {pill.retry ? (
        <button type="button" className="button" disabled={snapshot.requesting} onClick={() => runner.retry()}>
          다시 시도
        </button>
      ) : null}
      <span className="sr-only" role="status">
        {pill.spoken}
      </span>
    </div>
  );
}

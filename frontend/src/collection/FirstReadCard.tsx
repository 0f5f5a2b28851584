// The card on the inventory screen while the first KREAM read of this sign-in is not
// done: what the read is doing, or why it stopped with a way to try again.
import { firstReadCard, HOLDINGS_CHECKING } from './collectionTexts';
import { useCompletionSignal, useCollectionRunnerContext, useRunnerSnapshot } from './useCollection';
import type { CollectionRunner } from './collectionRunner';
import './collection.css';

export interface FirstReadFacts {
  /** The stored holdings were read (or there is no holdings read to wait for). */
  holdingsChecked: boolean;
  /** Marketplace data of this account is already stored. */
  marketDataStored: boolean;
  /** The holdings report a whole read. */
  holdingsWholeRead: boolean;
}

/** The card of the frame's runner; nothing outside a signed-in frame. */
export function FirstReadCard(facts: FirstReadFacts) {
  const runner = useCollectionRunnerContext();
  return runner ? <FirstReadCardOf runner={runner} {...facts} /> : null;
}

function FirstReadCardOf({ runner, holdingsChecked, marketDataStored, holdingsWholeRead }: FirstReadFacts & { runner: CollectionRunner }) {
  const snapshot = useRunnerSnapshot(runner);
  const signal = useCompletionSignal();
  if (!(runner.scope?.adapter.available ?? false)) return null;
  const card = firstReadCard(snapshot, { firstSyncDone: signal.firstSyncDone || holdingsWholeRead, holdingsChecked, marketDataStored });
  if (card === null) return null;
  if ('checking' in card) {
    return (
      <p className="notice first-read-checking" role="status">
        {HOLDINGS_CHECKING}
      </p>
    );
  }
  return (
    <section className="first-read-card" aria-label={card.title}>
      <h3>{card.title}</h3>
      {card.lines.map((line) => (
        <p key={line}>{line}</p>
      ))}
      {card.retry ? (
        <button type="button" className="button" disabled={snapshot.requesting} onClick={() => runner.retry()}>
          다시 시도
        </button>
      ) : null}
    </section>
  );
}

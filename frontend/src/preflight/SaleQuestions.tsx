// The sale-deduction section of the inventory screen ("팔린 재고 확인"): runs a sync when
// it becomes possible, when the mode changes and after every completed marketplace read
// (the collection's completion signal), and shows the questions of the "confirm" mode
// five at a time.
import { useCallback, useEffect, useRef, useState } from 'react';
import { isWorkBusy } from '../bridge/errorValue';
import type { SaleAnswer, SaleDeductMode, SaleQuestion, SaleSyncAdapter } from './saleDeduction';
import { syncNotice } from './saleDeduction';

const SHOWN_QUESTIONS = 5;
const SYNC_FAILED = '팔린 재고를 맞추지 못했습니다. 다음 KREAM 자료 읽기 때 다시 시도합니다.';

export interface SaleDeductionState {
  questions: SaleQuestion[];
  notice: string;
  error: string;
  syncing: boolean;
  answer: (answer: SaleAnswer) => void;
  closeNotice: () => void;
}

/**
 * Runs the sale deduction for `adapter` while `enabled` (adapter available, session
 * authorised, inventory start-up done), and again whenever `completionCount` (the
 * collection's completion signal) grows. A new adapter starts from nothing; results of
 * syncs started for an older adapter are dropped. `onChanged` runs after a sync that
 * deducted or restored units.
 */
export function useSaleDeduction(
  adapter: SaleSyncAdapter | null,
  enabled: boolean,
  mode: SaleDeductMode,
  onChanged: () => void,
  completionCount = 0,
): SaleDeductionState {
  const [questions, setQuestions] = useState<SaleQuestion[]>([]);
  const [notice, setNotice] = useState('');
  const [error, setError] = useState('');
  const [running, setRunning] = useState(0);
  const current = useRef(adapter);
  current.current = adapter;
  const changed = useRef(onChanged);
  changed.current = onChanged;

  useEffect(() => {
    setQuestions([]);
    setNotice('');
    setError('');
  }, [adapter]);

  const sync = useCallback(
    (answers: SaleAnswer[]) => {
      const owner = adapter;
      if (!owner || !owner.available || !enabled) return;
      setRunning((n) => n + 1);
      owner.sync(mode, answers).then(
        (result) => {
          if (current.current !== owner) return;
          setQuestions(result.pending);
          setError('');
          const text = syncNotice(result);
          if (text) setNotice(text);
          if (result.deducted > 0 || result.restored > 0) changed.current();
        },
        (failure: unknown) => {
          if (current.current !== owner) return;
          if (answers.length === 0 && isWorkBusy(failure)) return;
          setError(SYNC_FAILED);
        },
      ).finally(() => setRunning((n) => n - 1));
    },
    [adapter, enabled, mode],
  );

  useEffect(() => {
    sync([]);
  }, [sync]);

  const seenCount = useRef(completionCount);
  useEffect(() => {
    if (completionCount === seenCount.current) return;
    seenCount.current = completionCount;
    sync([]);
  }, [completionCount, sync]);

  return {
    questions,
    notice,
    error,
    syncing: running > 0,
    answer: (answer) => sync([answer]),
    closeNotice: () => setNotice(''),
  };
}

export function SaleQuestions({ state }: { state: SaleDeductionState }) {
  const { questions, notice, error, syncing } = state;
  if (questions.length === 0 && !notice && !error) return null;
  return (
    <section className="sale-questions" aria-labelledby="sale-questions-title">
      <h3 id="sale-questions-title">
        팔린 재고 확인 <span className="count">{`${questions.length}건`}</span>
      </h3>
      {notice ? (
        <div className="notice" role="status">
          <span>{notice}</span>
          <button type="button" onClick={state.closeNotice}>
            안내 닫기
          </button>
        </div>
      ) : null}
      {error ? <p role="alert">{error}</p> : null}
      <ul>
        {questions.slice(0, SHOWN_QUESTIONS).map((q) => (
          <li key={q.tradeKey}>
            <strong>{`이 판매가 등록 재고 ${q.itemName} (${q.itemSize})인가요?`}</strong>
            <span>
              {`판매 ${q.modelCode} · ${q.size} · ${q.soldDay} 체결 / 재고 구매일 ${q.itemBuyDate}${q.itemStore ? ` · ${q.itemStore}` : ''} · 남은 수량 ${q.itemQuantity}개`}
            </span>
            {q.awaitingEvidence ? <small>최신 판매 확인을 기다리는 중 — 다음 자료 읽기 뒤 다시 확인</small> : null}
            <button
              type="button"
              disabled={syncing || q.awaitingEvidence === true}
              onClick={() => state.answer({ tradeKey: q.tradeKey, accept: true, itemId: q.itemId, itemRevision: q.itemRevision })}
            >
              예, 1개 빼기
            </button>
            <button type="button" onClick={() => state.answer({ tradeKey: q.tradeKey, accept: false })}>
              아니오
            </button>
          </li>
        ))}
      </ul>
      {questions.length > SHOWN_QUESTIONS ? <p>{`나머지 ${questions.length - SHOWN_QUESTIONS}건은 위 질문에 답하면 이어서 보입니다.`}</p> : null}
      <p className="form-note">아니오를 누른 판매는 다시 묻지 않고, 재고도 그대로 둡니다.</p>
    </section>
  );
}

// The panel "KREAM 상품 찾기": a keyword search over the marketplace whose candidates
// the host offers for selection. Each search gets a sequence number and only the
// latest one's outcome is shown. The host keeps the last outcome (`onView`) and can
// hand it back (`initial`) when it shows the panel again.
import { useEffect, useRef, useState, type FormEvent } from 'react';
import { genericErrorMessage } from '../bridge/errorValue';
import { ErrorBox } from '../components/ErrorBox';
import { CandidateThumb } from './CandidateThumb';
import type { SearchAdapter } from './searchAdapter';
import type { SearchCandidate } from './searchReplies';
import './search.css';

export interface SearchView {
  /** The keyword searched for (trimmed). */
  keyword: string;
  /** The candidates found, or null when nothing was found yet or the search failed. */
  found: SearchCandidate[] | null;
}

export interface SearchPanelProps {
  adapter: SearchAdapter;
  initial?: SearchView;
  onSelect: (candidate: SearchCandidate) => void;
  /** "직접 입력으로 계속": the host switches to manual entry. */
  onDirect: () => void;
  onView?: (view: SearchView) => void;
}

export const KEYWORD_INPUT_LIMIT = 100;

/** The accessible name of a candidate's card. */
export function candidateLabel(candidate: SearchCandidate): string {
  const brand = candidate.brand ? `, ${candidate.brand}` : '';
  return `${candidate.name || candidate.modelNo}, 모델 번호 ${candidate.modelNo}${brand}`;
}

type Outcome =
  | { kind: 'none' }
  | { kind: 'empty' }
  | { kind: 'failed'; message: string }
  | { kind: 'found'; keyword: string; candidates: SearchCandidate[] };

function outcomeOf(view: SearchView | undefined): Outcome {
  return view?.found ? { kind: 'found', keyword: view.keyword, candidates: view.found } : { kind: 'none' };
}

export function SearchPanel({ adapter, initial, onSelect, onDirect, onView }: SearchPanelProps) {
  const [keyword, setKeyword] = useState(initial?.keyword ?? '');
  const [outcome, setOutcome] = useState<Outcome>(() => outcomeOf(initial));
  const [searching, setSearching] = useState(false);
  const sequence = useRef(0);

  // Outcomes arriving after the panel went away are dropped.
  useEffect(
    () => () => {
      sequence.current += 1;
    },
    [],
  );

  async function submit(event: FormEvent) {
    event.preventDefault();
    const run = ++sequence.current;
    const trimmed = keyword.trim();
    if (trimmed === '') {
      setSearching(false);
      setOutcome({ kind: 'empty' });
      return;
    }
    setSearching(true);
    try {
      const reply = await adapter.search(trimmed);
      if (run !== sequence.current) return;
      setOutcome({ kind: 'found', keyword: reply.keyword, candidates: reply.candidates });
      onView?.({ keyword: reply.keyword, found: reply.candidates });
    } catch (failure) {
      if (run !== sequence.current) return;
      setOutcome({ kind: 'failed', message: genericErrorMessage(failure) });
      onView?.({ keyword: trimmed, found: null });
    }
    setSearching(false);
  }

  return (
    <form className="search-panel" aria-label="KREAM 상품 찾기" onSubmit={submit} noValidate>
      <div className="search-row">
        <label>
          상품 검색
          <input
            type="search"
            maxLength={KEYWORD_INPUT_LIMIT}
            placeholder="상품명 또는 모델 번호 (예: HQ6998-100)"
            value={keyword}
            onChange={(event) => setKeyword(event.target.value)}
          />
        </label>
        <button type="submit" className="primary">
          {searching ? '찾는 중…' : '검색'}
        </button>
      </div>
      {outcome.kind === 'empty' ? <p className="form-note">상품명이나 모델 번호를 입력해 주세요.</p> : null}
      {outcome.kind === 'failed' ? (
        <ErrorBox>
          {outcome.message}{' '}
          <button type="button" onClick={onDirect}>
            직접 입력으로 계속
          </button>
        </ErrorBox>
      ) : null}
      {outcome.kind === 'found' && outcome.candidates.length === 0 ? (
        <p role="status">{`'${outcome.keyword}'로 찾은 상품이 없습니다. 모델 번호로 다시 찾거나 직접 입력해 주세요.`}</p>
      ) : null}
      {outcome.kind === 'found' && outcome.candidates.length > 0 ? (
        <>
          <p role="status">{`상품 ${outcome.candidates.length}개를 찾았습니다. 재고에 넣을 상품을 눌러 주세요.`}</p>
          <ul className="candidate-list" aria-label="찾은 상품">
            {outcome.candidates.map((candidate) => (
              <li key={candidate.productId}>
                <button type="button" className="candidate-card" aria-label={candidateLabel(candidate)} onClick={() => onSelect(candidate)}>
                  <CandidateThumb
                    image={candidate.image}
                    productId={candidate.productId}
                    name={candidate.name || candidate.modelNo}
                    workspace={adapter.workspace}
                  />
                  <span className="candidate-text">
                    <span className="candidate-name">{candidate.name || candidate.modelNo}</span>
                    <span className="candidate-model">
                      {candidate.brand ? `${candidate.modelNo} · ${candidate.brand}` : candidate.modelNo}
                    </span>
                  </span>
                </button>
              </li>
            ))}
          </ul>
        </>
      ) : null}
    </form>
  );
}

import { describe, expect, it } from 'vitest';
import { completeStatus, failedStatus, idleStatus, pausedStatus, readingStatus, waitingStatus } from '../test/collectionFixtures';
import type { CollectionStatus } from './collectionAdapter';
import { COLLECTION_MESSAGES } from './collectionMessages';
import type { RunnerMode, RunnerSnapshot } from './collectionRunner';
import { firstReadCard, freshnessLine, panelButtons, panelError, panelNote, panelStateLine, pillText } from './collectionTexts';

// Local wall-clock instants, so the texts do not depend on the machine's time zone.
const now = new Date(2026, 4, 10, 15, 30, 0).getTime();
const sec = (...parts: [number, number, number, number, number]) => new Date(...parts).getTime() / 1000;
const minutesAgo = (m: number) => (now - m * 60_000) / 1000;
const minutesAhead = (m: number) => (now + m * 60_000) / 1000;

function snap(status: CollectionStatus, mode: RunnerMode, extra: Partial<RunnerSnapshot> = {}): RunnerSnapshot {
  return { statusObserved: true, status, requesting: false, error: null, mode, completedAt: null, waitUntil: null, resumedAfterBreak: false, ...extra };
}

describe('panel state line', () => {
  it.each([
    ['idle', snap(idleStatus(), 'idle'), '읽기 전', null, '전체 건수 미확인'],
    ['reading', snap(readingStatus({ pagesStored: 7 }), 'reading'), '읽는 중 · 7페이지', '목록 읽는 중', '전체 건수 미확인'],
    ['complete', snap(completeStatus(), 'complete'), '읽기 완료', '전체 조회 재확인 완료', '서버 집계 건수의 뜻 미확인'],
    ['complete with unresolved rows', snap(completeStatus({ unresolvedRows: 2 }), 'complete'), '완료 · 상세를 못 받은 거래 2건', '전체 조회 재확인 완료', '서버 집계 건수의 뜻 미확인'],
    ['paused', snap(pausedStatus(), 'paused'), '잠시 멈춤', '읽기 구간 일시 중지', '전체 건수 미확인'],
    ['waiting', snap(waitingStatus(), 'waiting'), 'KREAM 요청 대기 중', '서버 요청으로 대기 중', '전체 건수 미확인'],
    ['waiting after a replay conflict', snap(waitingStatus({ errorCode: 'COLLECTION_REPLAY_CONFLICT' }), 'waiting'), '목록이 바뀌어 다시 읽는 중', '서버 요청으로 대기 중', '전체 건수 미확인'],
    ['an error', snap(failedStatus('COLLECTION_NETWORK'), 'error', { error: 'x' }), '자료 읽기 확인 필요', '읽기 확인 실패', '전체 건수 미확인'],
    ['cancelled', snap(readingStatus({ phase: 'cancelled', errorCode: 'COLLECTION_CANCELLED' }), 'idle'), '읽기 중단됨', null, '전체 건수 미확인'],
  ])('%s', (_label, snapshot, state, phase, total) => {
    expect(panelStateLine(snapshot)).toEqual({ state, phase, total });
  });
});

describe('panel error box', () => {
  it.each([
    ['the runner message first', snap(failedStatus('COLLECTION_NETWORK'), 'error', { error: 'runner' }), 'runner'],
    ['a broken connection of a run', snap(failedStatus('COLLECTION_CONNECTION_REQUIRED'), 'reading'), '읽는 도중 연결이 끊겨 수집을 멈췄습니다. 다시 로그인하면 자동으로 다시 읽습니다.'],
    ['details that never came', snap(failedStatus('COLLECTION_NETWORK', { sameDetailFailures: 3 }), 'complete'), 'KREAM이 거래 상세를 계속 주지 않아 멈췄습니다. 이미 읽은 자료는 그대로 보존합니다. 잠시 뒤 다시 시도해 주세요.'],
    ['a network failure', snap(failedStatus('COLLECTION_NETWORK', { sameDetailFailures: 2 }), 'complete'), COLLECTION_MESSAGES.COLLECTION_NETWORK],
    ['no box while waiting', snap(waitingStatus(), 'waiting'), null],
    ['no box for a budget pause', snap(pausedStatus(), 'paused'), null],
    ['no box for a cancel', snap(readingStatus({ phase: 'cancelled', errorCode: 'COLLECTION_CANCELLED' }), 'idle'), null],
  ])('%s', (_label, snapshot, text) => {
    expect(panelError(snapshot)).toBe(text);
  });
});

describe('panel notes', () => {
  const at = sec(2026, 4, 10, 15, 45);
  it.each([
    ['paused', pausedStatus(), '이번 읽기 구간을 저장했습니다. 5초 쉬고 자동으로 이어 읽습니다.'],
    ['waiting', waitingStatus({ idleExpiresAt: at }), 'KREAM 요청 대기 중입니다. 잠시 뒤 저절로 이어서 읽습니다. (오후 3:45쯤 다시 읽기)'],
    ['waiting after a replay conflict', waitingStatus({ idleExpiresAt: at, errorCode: 'COLLECTION_REPLAY_CONFLICT' }), '읽는 동안 KREAM 목록이 계속 바뀌었습니다. 잠시 쉰 뒤 그 목록만 처음부터 다시 읽습니다. (오후 3:45쯤 다시 읽기)'],
    ['waiting with no end', waitingStatus({ idleExpiresAt: null }), 'KREAM 서버 대기가 길어 자동 읽기를 멈췄습니다. 잠시 뒤 다시 시도를 눌러 주세요.'],
    ['cancelling', readingStatus({ phase: 'cancelling' }), '중단 완료를 확인하고 있습니다. 이미 저장한 페이지는 보존합니다.'],
    ['needs a check, cursor closed', readingStatus({ phase: 'needsCheck', cursorClosed: true }), '페이지 끝을 확인했지만 전체 건수는 확인하지 못했습니다. 전체 완료로 처리하지 않습니다.'],
    ['needs a check', readingStatus({ phase: 'needsCheck' }), '확인되지 않은 자료가 남아 있습니다. 전체 완료로 처리하지 않습니다.'],
    ['reading', readingStatus(), null],
  ])('%s', (_label, status, text) => {
    expect(panelNote(status, now)).toBe(text);
  });
});

describe('freshness line', () => {
  it.each([
    ['refreshing', completeStatus({ refreshing: true, nextCheckAt: null }), '최신 거래 확인 중'],
    ['a refresh failure with a retry time', completeStatus({ refreshErrorCode: 'COLLECTION_RATE_LIMITED', nextCheckAt: sec(2026, 4, 10, 16, 5) }), '확인 실패 · KREAM 요청 대기 · 16:05 재시도'],
    ['a refresh failure without one', completeStatus({ refreshErrorCode: 'WORK_BUSY', nextCheckAt: null }), '확인 실패 · 다른 작업 중 · 다시 시도 필요'],
    ['a refresh failure of an unlabelled code', completeStatus({ refreshErrorCode: 'COLLECTION_CLOCK_INVALID', nextCheckAt: null }), '확인 실패 · 원인 확인 필요 · 다시 시도 필요'],
    ['a failed whole re-read', failedStatus('COLLECTION_STALE', { lastCheckedAt: minutesAgo(5) }), '전체 다시 읽기 실패 · 연결이 바뀜 · 마지막 확인 5분 전'],
    ['due now', completeStatus({ lastCheckedAt: minutesAgo(0.5), nextCheckAt: minutesAgo(0.1) }), '마지막 확인 방금 · 다음 확인 곧'],
    ['under a minute', completeStatus({ lastCheckedAt: minutesAgo(2), nextCheckAt: minutesAhead(0.5) }), '마지막 확인 2분 전 · 다음 확인 1분 안'],
    ['minutes rounded up', completeStatus({ lastCheckedAt: minutesAgo(2), nextCheckAt: minutesAhead(4.2) }), '마지막 확인 2분 전 · 다음 확인 5분 뒤'],
    ['hours rounded', completeStatus({ lastCheckedAt: minutesAgo(2), nextCheckAt: minutesAhead(150) }), '마지막 확인 2분 전 · 다음 확인 3시간 뒤'],
    ['no next check', completeStatus({ lastCheckedAt: minutesAgo(2), nextCheckAt: null }), '마지막 확인 2분 전'],
    ['never checked', completeStatus({ lastCheckedAt: null, nextCheckAt: null }), null],
  ])('%s', (_label, status, text) => {
    expect(freshnessLine(status, now)).toBe(text);
  });
});

describe('panel buttons', () => {
  it.each([
    ['idle: start', snap(idleStatus(), 'idle'), { resume: false, start: { label: '자료 읽기 시작', enabled: true }, cancel: false }],
    ['starting: waiting for the id', snap(idleStatus(), 'idle', { requesting: true }), { resume: false, start: { label: '읽기 요청 중', enabled: true }, cancel: false }],
    ['reading: cancel only', snap(readingStatus(), 'reading'), { resume: false, start: { label: '자료 읽기 시작', enabled: false }, cancel: true }],
    ['cancelling: nothing to press', snap(readingStatus({ phase: 'cancelling' }), 'reading'), { resume: false, start: { label: '자료 읽기 시작', enabled: false }, cancel: false }],
    ['paused: resume and cancel', snap(pausedStatus(), 'paused'), { resume: true, start: null, cancel: true }],
    ['complete: read again', snap(completeStatus(), 'complete'), { resume: false, start: { label: '다시 읽기', enabled: true }, cancel: false }],
    ['an error: try again', snap(readingStatus(), 'error', { error: 'x' }), { resume: false, start: { label: '다시 시도', enabled: true }, cancel: true }],
    ['paused with an error: try again', snap(pausedStatus(), 'error', { error: 'x' }), { resume: false, start: { label: '다시 시도', enabled: true }, cancel: true }],
  ])('%s', (_label, snapshot, expected) => {
    expect(panelButtons(snapshot)).toEqual({ ...expected, busy: snapshot.requesting });
  });
});

describe('sync pill', () => {
  it.each([
    ['reading', snap(readingStatus({ pagesStored: 12 }), 'reading'), { text: 'KREAM 동기화 중', title: '읽은 쪽 12페이지', retry: false, spoken: 'KREAM 동기화 중' }],
    ['complete, from the completion time', snap(completeStatus({ lastCheckedAt: null, nextCheckAt: null }), 'complete', { completedAt: now - 120_000 }), { text: '읽기 완료 · 2분 전', retry: false, spoken: 'KREAM 자료 읽기 완료' }],
    ['complete, with its freshness', snap(completeStatus({ lastCheckedAt: minutesAgo(2), nextCheckAt: null, unresolvedRows: 4 }), 'complete'), { text: '마지막 확인 2분 전 · 상세 못 받은 거래 4건', retry: false, spoken: 'KREAM 자료 읽기 완료' }],
    ['complete, refreshing', snap(completeStatus({ lastCheckedAt: minutesAgo(2), nextCheckAt: null, refreshing: true }), 'complete'), { text: '마지막 확인 2분 전', retry: false, spoken: 'KREAM 자료 읽기 완료' }],
    ['complete after a failed whole re-read', snap(failedStatus('COLLECTION_NETWORK', { lastCheckedAt: minutesAgo(2) }), 'complete'), { text: '전체 다시 읽기 실패 · 서버 응답 없음 · 마지막 확인 2분 전', retry: true, spoken: 'KREAM 자료 읽기 완료' }],
    ['complete under the history hold', snap(completeStatus({ historyHold: true }), 'complete'), { text: '입찰·보관 재고 읽기 완료', retry: false, spoken: 'KREAM 자료 읽기 완료' }],
    ['paused', snap(pausedStatus({ pagesStored: 3 }), 'paused'), { text: 'KREAM 자료 읽기 잠시 멈춤 · 3페이지', retry: false, spoken: 'KREAM 자료 읽기 잠시 멈춤' }],
    ['paused under the history hold', snap(pausedStatus({ pagesStored: 3, historyHold: true }), 'paused'), { text: '입찰·보관 재고 읽기 잠시 멈춤 · 3페이지', retry: false, spoken: 'KREAM 자료 읽기 잠시 멈춤' }],
    ['waiting', snap(waitingStatus(), 'waiting'), { text: 'KREAM 요청 대기 중 · 잠시 뒤 이어 읽기', retry: false, spoken: 'KREAM 요청 대기 중' }],
    ['waiting after a replay conflict', snap(waitingStatus({ errorCode: 'COLLECTION_REPLAY_CONFLICT' }), 'waiting'), { text: '목록이 바뀌어 다시 읽는 중 · 잠시 뒤 이어 읽기', retry: false, spoken: '목록이 바뀌어 다시 읽는 중' }],
    ['an error', snap(failedStatus('COLLECTION_NETWORK'), 'error', { error: 'x' }), { text: '자료 읽기 확인 필요', retry: true, spoken: '자료 읽기 확인 필요' }],
  ])('%s', (_label, snapshot, expected) => {
    expect(pillText(snapshot, now)).toEqual(expected);
  });

  it('shows nothing before a run', () => {
    expect(pillText(snap(idleStatus(), 'idle'), now)).toBeNull();
  });
});

describe('first-read card', () => {
  const open = { firstSyncDone: false, holdingsChecked: true, marketDataStored: false };
  const usable = '읽는 동안에도 직접 등록한 재고는 그대로 쓸 수 있습니다. KREAM 입찰·보관 재고와 판매 내역은 읽기가 끝나면 채워집니다.';
  it.each([
    ['preparing', snap(idleStatus(), 'idle'), open, { title: 'KREAM 자료 읽기를 준비하고 있습니다', lines: [usable], retry: false }],
    ['reading', snap(readingStatus({ pagesStored: 2 }), 'reading'), open, { title: 'KREAM 자료를 처음 읽고 있습니다 (진행 2페이지)', lines: [usable], retry: false }],
    [
      'reading again after a break',
      snap(readingStatus({ pagesStored: 0, historyHold: true }), 'reading', { resumedAfterBreak: true }),
      open,
      { title: 'KREAM 자료를 처음 읽고 있습니다', lines: ['읽는 도중 연결이 끊겼던 읽기를 다시 시작했습니다. 읽는 동안에도 직접 등록한 재고는 그대로 쓸 수 있습니다. 입찰·보관 재고는 활성 목록 읽기가 끝나면 채워집니다. 판매내역 읽기는 보류 중입니다.'], retry: false },
    ],
    [
      'waiting',
      snap(waitingStatus({ pagesStored: 0 }), 'waiting'),
      open,
      { title: 'KREAM 요청 대기 중 · 잠시 뒤 이어 읽기', lines: ['KREAM 서버가 요청을 잠시 기다리라고 해서 로그인을 유지한 채 쉬는 중입니다. 잠시 뒤 저절로 같은 지점부터 이어서 읽습니다.', usable], retry: false },
    ],
    ['paused', snap(pausedStatus({ pagesStored: 5 }), 'paused'), open, { title: 'KREAM 자료 읽기를 잠시 멈췄습니다 (진행 5페이지)', lines: [usable], retry: false }],
    [
      'failed, even with stored data',
      snap(failedStatus('COLLECTION_NETWORK'), 'error', { error: COLLECTION_MESSAGES.COLLECTION_NETWORK }),
      { ...open, marketDataStored: true },
      { title: 'KREAM 자료를 읽지 못했습니다', lines: [`${COLLECTION_MESSAGES.COLLECTION_NETWORK} 직접 등록한 재고는 그대로 쓸 수 있습니다.`], retry: true },
    ],
    ['checking the holdings', snap(readingStatus(), 'reading'), { ...open, holdingsChecked: false }, { checking: true }],
    ['data already stored', snap(readingStatus(), 'reading'), { ...open, marketDataStored: true }, null],
    ['first sync done', snap(failedStatus('COLLECTION_NETWORK'), 'error', { error: 'x' }), { ...open, firstSyncDone: true }, null],
  ])('%s', (_label, snapshot, facts, expected) => {
    expect(firstReadCard(snapshot, facts)).toEqual(expected);
  });
});

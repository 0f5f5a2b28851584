// The collection as the signed-in frame runs it: the whole App against a scripted native
// side that serves the connection status, the inventory and the collection commands.
import { cleanup, fireEvent, render, screen, within } from '@testing-library/react';
import { StrictMode } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { App, resetConnectionsForTests } from '../App';
import { forgetPrewarmForTests } from '../connection/SignInScreen';
import { resetInventoryControllers } from '../inventory/inventoryController';
import { completeStatus, failedStatus, idleStatus, OTHER_RUN_ID, pausedStatus, readingStatus, T } from '../test/collectionFixtures';
import { signedInStatus } from '../test/connectionFixtures';
import { tick, until } from '../test/fakeTime';
import { installFakeNativeInventory, type FakeNativeInventory } from '../test/fakeNativeInventory';
import type { CollectionStatus } from './collectionAdapter';
import { COLLECTION_MESSAGES } from './collectionMessages';

let native: FakeNativeInventory;
let collection: CollectionStatus;
let started: CollectionStatus;

/** Opens the account dialog through the account menu. */
function openAccountDialog(): void {
  fireEvent.click(document.querySelector<HTMLElement>('.account-button')!);
  fireEvent.click(within(screen.getByRole('group', { name: '계정 기능' })).getByRole('button', { name: '저장 계정' }));
}

const callsOf = (name: string) => native.calls.filter((call) => call.name === name);
// The pill's visible text and its line for screen readers.
const pill = () => document.querySelector('header.top-bar .sync-pill > span:not(.sr-only)')?.textContent ?? null;
const spoken = () => document.querySelector('header.top-bar .sync-pill [role="status"]')?.textContent ?? null;

beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(T * 1000);
  localStorage.clear();
  resetInventoryControllers();
  Object.defineProperty(window, 'matchMedia', {
    configurable: true,
    value: (query: string) => ({ matches: false, media: query, addEventListener() {}, removeEventListener() {} }),
  });
  native = installFakeNativeInventory();
  collection = idleStatus();
  started = readingStatus({ pagesStored: 0 });
  native.override('connection_status', () => signedInStatus());
  native.override('connection_saved_account', () => ({ supported: true, username: null, saved: false, confirmed: false }));
  native.override('support_record', () => null);
  native.override('inventory_sale_sync', () => ({ workspace: 'lab-main', authorityGeneration: 2, deducted: 0, restored: 0, pending: [] }));
  native.override('collection_status', () => collection);
  native.override('collection_start', () => (collection = started));
  native.override('collection_resume', () => (collection = readingStatus()));
});

afterEach(() => {
  cleanup();
  resetConnectionsForTests();
  forgetPrewarmForTests();
  resetInventoryControllers();
  native.remove();
  vi.useRealTimers();
});

describe('the collection in the signed-in frame', { timeout: 30_000 }, () => {
  it('starts the first read by itself, shows it, and signals its completion to the sale deduction', async () => {
    render(<App />);
    await until(() => screen.getByRole('heading', { name: '재고 관리', level: 1 }));
    await until(() => callsOf('collection_start').length === 1);
    expect(callsOf('collection_start')[0].payload).toEqual({ workspace: 'lab-main' });
    await until(() => pill() === 'KREAM 동기화 중');
    expect(spoken()).toBe('KREAM 동기화 중');
    await until(() => screen.getByRole('heading', { name: 'KREAM 자료를 처음 읽고 있습니다' }));
    await until(() => callsOf('inventory_sale_sync').length === 1);

    collection = readingStatus({ pagesStored: 6 });
    await until(() => screen.getByRole('heading', { name: 'KREAM 자료를 처음 읽고 있습니다 (진행 6페이지)' }));
    openAccountDialog();
    const panel = within(screen.getByRole('region', { name: '판매 자료 읽기' }));
    expect(panel.getByText('읽는 중 · 6페이지')).toBeTruthy();
    expect(panel.getByText('자료 읽기가 진행 중입니다. 읽기 중단을 사용할 수 있습니다.')).toBeTruthy();
    fireEvent.keyDown(window, { key: 'Escape' });

    collection = completeStatus({ lastCheckedAt: null, nextCheckAt: null, dataChangedAt: null });
    await until(() => pill() === '읽기 완료 · 방금');
    expect(spoken()).toBe('KREAM 자료 읽기 완료');
    await until(() => callsOf('inventory_sale_sync').length === 2);
    expect(screen.queryByRole('heading', { name: /KREAM 자료를/ })).toBeNull();
    expect(callsOf('collection_start')).toHaveLength(1);
  });

  it('starts the first read once under StrictMode', async () => {
    render(
      <StrictMode>
        <App />
      </StrictMode>,
    );
    await until(() => pill() === 'KREAM 동기화 중');
    await tick(5_000);
    expect(callsOf('collection_start')).toHaveLength(1);
  });

  it('reads once more when the first sync stalls and the inventory asks for fresh data', async () => {
    collection = completeStatus();
    started = completeStatus({ id: OTHER_RUN_ID, generation: 4 });
    render(<App />);
    await until(() => pill() === '마지막 확인 방금 · 다음 확인 10분 뒤');
    await tick(30_000);
    expect(callsOf('collection_start')).toHaveLength(0);

    fireEvent.click(screen.getByRole('button', { name: '새로 고침' }));
    await tick(7_900);
    expect(callsOf('collection_start')).toHaveLength(0);
    await until(() => callsOf('collection_start').length === 1);
    fireEvent.click(screen.getByRole('button', { name: '새로 고침' }));
    await tick(30_000);
    expect(callsOf('collection_start')).toHaveLength(1);
  });

  it('shows a read that failed on the card and in the panel, and starts again only when asked', async () => {
    collection = failedStatus('COLLECTION_INVALID_PAGE');
    render(<App />);
    await until(() => screen.getByRole('heading', { name: 'KREAM 자료를 읽지 못했습니다' }));
    expect(screen.getByText(`${COLLECTION_MESSAGES.COLLECTION_INVALID_PAGE} 직접 등록한 재고는 그대로 쓸 수 있습니다.`)).toBeTruthy();
    expect(pill()).toBe('자료 읽기 확인 필요');
    await tick(30_000);
    expect(callsOf('collection_start')).toHaveLength(0);
    expect(callsOf('collection_status')).toHaveLength(1);

    openAccountDialog();
    const panel = within(screen.getByRole('region', { name: '판매 자료 읽기' }));
    expect(panel.getByRole('alert').textContent).toBe(COLLECTION_MESSAGES.COLLECTION_INVALID_PAGE);
    fireEvent.click(panel.getByRole('button', { name: '다시 시도' }));
    await until(() => callsOf('collection_start').length === 1);
    expect(callsOf('collection_start')[0].payload).toEqual({ workspace: 'lab-main', manual: true });
    await until(() => panel.getByRole('button', { name: '읽기 중단' }));
  });

  it('resumes a run paused at its budget after 5 s and asks before signing out while it reads', async () => {
    collection = pausedStatus();
    render(<App />);
    await until(() => pill() === 'KREAM 자료 읽기 잠시 멈춤 · 4페이지');
    await tick(4_900);
    expect(callsOf('collection_resume')).toHaveLength(0);
    await until(() => callsOf('collection_resume').length === 1);
    await until(() => pill() === 'KREAM 동기화 중');

    fireEvent.click(document.querySelector<HTMLElement>('.account-button')!);
    fireEvent.click(within(screen.getByRole('group', { name: '계정 기능' })).getByRole('button', { name: '로그아웃' }));
    expect(screen.getByRole('dialog', { name: '로그아웃할까요?' })).toBeTruthy();
  });
});

import { act, cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { installFakeShell, type FakeShell } from '../test/fakeShell';
import { PreflightPanel } from './PreflightPanel';
import { createPreflightAdapter, isDisplayName, readPreview } from './preflightAdapter';

const FP = 'a'.repeat(64);
const TOKEN = '6f1c2d3e-4a5b-4c6d-8e7f-901234567890';

function previewReply(overrides: Record<string, unknown> = {}) {
  return {
    workspace: 'lab-main',
    disposition: 'owner_decision_required',
    schemaVersion: 4,
    inventoryRows: 1,
    journalRows: 1,
    pendingCommands: 0,
    snapshotFingerprint: FP,
    ownerProposed: false,
    executionAllowed: false,
    ...overrides,
  };
}

describe('preview reply check', () => {
  it.each([
    ['owner decision required', {}, true],
    ['review only', { disposition: 'review_only', ownerProposed: true }, true],
    ['pending review', { disposition: 'pending_commands_require_review', ownerProposed: true, pendingCommands: 3 }, true],
    ['review only with a pending command', { disposition: 'review_only', ownerProposed: true, pendingCommands: 1 }, false],
    ['execution allowed', { executionAllowed: true }, false],
    ['a proposed owner without decision', { ownerProposed: true }, false],
    ['another workspace', { workspace: 'lab-alt' }, false],
    ['schema version 5', { schemaVersion: 5 }, false],
    ['counts over 100,000 together', { inventoryRows: 60_000, journalRows: 50_000 }, false],
    ['an upper-case fingerprint', { snapshotFingerprint: 'A'.repeat(64) }, false],
    ['an unknown disposition', { disposition: 'migrate' }, false],
    ['an extra member', { note: '' }, false],
  ])('%s -> %s', (_label, overrides, ok) => {
    const read = () => readPreview(previewReply(overrides), 'lab-main');
    if (ok) expect(read().disposition).toBe(previewReply(overrides).disposition);
    else expect(read).toThrow();
  });

  it.each([
    ['core-preflight-source.sqlite', true],
    ['..', false],
    ['.', false],
    ['a:b', false],
    ['a/b', false],
    ['a\\b', false],
    ['   ', false],
    ['tab\there', false],
    ['가'.repeat(85), true],
    ['가'.repeat(86), false],
  ])('display name %j -> %s', (name, ok) => {
    expect(isDisplayName(name)).toBe(ok);
  });
});

describe('preflight panel', () => {
  let shell: FakeShell;
  beforeEach(() => {
    shell = installFakeShell();
  });
  afterEach(() => {
    cleanup();
    shell.remove();
  });

  async function settle(name: string, value: unknown, index = -1) {
    await waitFor(() => expect(shell.callsOf(name).length).toBeGreaterThan(0));
    const calls = shell.callsOf(name);
    await act(async () => calls.at(index)!.resolve(value));
  }

  it('reviews a copy and then the member as owner candidate', async () => {
    render(<PreflightPanel workspace="lab-main" />);
    fireEvent.click(screen.getByRole('button', { name: '복사본 선택' }));
    expect(screen.getByText(/파일 선택 중/)).toBeTruthy();
    const requestId = (shell.callsOf('core_preflight_choose')[0].args as { payload: { requestId: string } }).payload.requestId;
    await settle('core_preflight_choose', { sourceToken: TOKEN, displayName: 'core-preflight-source.sqlite' });
    expect(screen.getByText('core-preflight-source.sqlite')).toBeTruthy();
    await settle('core_preflight_preview', previewReply());
    expect(screen.getByText('소유자 후보 미선택')).toBeTruthy();
    expect(shell.callsOf('core_preflight_preview')[0].args).toEqual({
      payload: { workspace: 'lab-main', requestId, sourceToken: TOKEN, ownerProposal: null },
    });

    fireEvent.click(screen.getByRole('checkbox', { name: '현재 로그인한 회원을 소유자 후보로 제안' }));
    fireEvent.click(screen.getByRole('button', { name: '소유자 후보로 검토' }));
    expect(screen.getByText('소유자 후보 확인 중…')).toBeTruthy();
    await settle('core_preflight_preview', previewReply({ disposition: 'review_only', ownerProposed: true }));
    expect(screen.getByText('검토만 완료')).toBeTruthy();
    expect((shell.callsOf('core_preflight_preview')[1].args as { payload: unknown }).payload).toMatchObject({
      ownerProposal: { workspace: 'lab-main', snapshotFingerprint: FP, confirmed: true },
    });
    expect(screen.queryByRole('button', { name: /이전 실행|자료 적용|가져오기/ })).toBeNull();
  });

  it('ends a cancelled picker without a preview', async () => {
    render(<PreflightPanel workspace="lab-main" />);
    fireEvent.click(screen.getByRole('button', { name: '복사본 선택' }));
    await settle('core_preflight_choose', null);
    expect(screen.getByText('파일 선택을 취소했습니다.')).toBeTruthy();
    expect(shell.callsOf('core_preflight_preview')).toHaveLength(0);
  });

  it('shows a refused copy, keeps it, and closes the review', async () => {
    render(<PreflightPanel workspace="lab-main" />);
    fireEvent.click(screen.getByRole('button', { name: '복사본 선택' }));
    await settle('core_preflight_choose', { sourceToken: TOKEN, displayName: 'old.sqlite' });
    await waitFor(() => expect(shell.callsOf('core_preflight_preview')).toHaveLength(1));
    await act(async () => shell.callsOf('core_preflight_preview')[0].reject({ code: 'MIGRATION_SCHEMA_UNSUPPORTED' }));
    expect(screen.getByRole('alert').textContent).toContain('지원하지 않는 자료 형식');
    expect(screen.getByRole('button', { name: '다시 시도' })).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: '검토 취소' }));
    expect(screen.queryByText('old.sqlite')).toBeNull();
    expect(screen.getByText('선택한 자료의 검토를 닫았습니다.')).toBeTruthy();
    const chosen = (shell.callsOf('core_preflight_choose')[0].args as { payload: { requestId: string } }).payload.requestId;
    const cancels = shell.callsOf('core_preflight_cancel').map((c) => (c.args as { payload: { requestId: string } }).payload.requestId);
    expect(cancels.filter((id) => id === chosen)).toHaveLength(1);
  });

  it('drops a choice that arrives after the review was closed', async () => {
    render(<PreflightPanel workspace="lab-main" />);
    fireEvent.click(screen.getByRole('button', { name: '복사본 선택' }));
    await waitFor(() => expect(shell.callsOf('core_preflight_choose')).toHaveLength(1));
    fireEvent.click(screen.getByRole('button', { name: '검토 취소' }));
    await act(async () => shell.callsOf('core_preflight_choose')[0].resolve({ sourceToken: TOKEN, displayName: 'late.sqlite' }));
    expect(screen.queryByText('late.sqlite')).toBeNull();
    expect(shell.callsOf('core_preflight_preview')).toHaveLength(0);
  });

  it('rejects a display name with a colon as an unreadable result', async () => {
    render(<PreflightPanel workspace="lab-main" />);
    fireEvent.click(screen.getByRole('button', { name: '복사본 선택' }));
    await settle('core_preflight_choose', { sourceToken: TOKEN, displayName: 'c:evil' });
    expect(screen.getByRole('alert').textContent).toBe('점검 결과를 확인하지 못했습니다. 복사본을 다시 선택해 주세요.');
  });

  it('cancels the open request when the panel goes away', async () => {
    const { unmount } = render(<PreflightPanel workspace="lab-main" />);
    fireEvent.click(screen.getByRole('button', { name: '복사본 선택' }));
    await waitFor(() => expect(shell.callsOf('core_preflight_choose')).toHaveLength(1));
    unmount();
    await waitFor(() => expect(shell.callsOf('core_preflight_cancel')).toHaveLength(1));
  });
});

describe('preflight outside the shell', () => {
  afterEach(cleanup);
  it('refuses with its own code and says so', async () => {
    await expect(createPreflightAdapter().choose('lab-main', '00000000-0000-4000-8000-000000000001')).rejects.toEqual({ code: 'NATIVE_REQUIRED' });
    await expect(createPreflightAdapter().choose('lab-x', '00000000-0000-4000-8000-000000000001')).rejects.toEqual({ code: 'INVALID_INPUT' });
    render(<PreflightPanel workspace="lab-main" />);
    expect(screen.getAllByText('설치한 NIVRA 앱에서 복사본을 선택해 주세요.')).toHaveLength(1);
    fireEvent.click(screen.getByRole('button', { name: '복사본 선택' }));
    expect(await screen.findByRole('alert')).toBeTruthy();
  });
});

import { cleanup, fireEvent, render, screen, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { tick, until } from '../test/fakeTime';
import { installFakeNativeLedger, FINGERPRINT, type FakeNativeLedger } from '../test/fakeNativeLedger';
import { HASH_C, ledgerScope } from '../test/salesFixtures';
import { createLegacyAdapter } from './legacyAdapter';
import { LegacyScreen } from './LegacyScreen';

let fake: FakeNativeLedger;

beforeEach(() => {
  vi.useFakeTimers();
  fake = installFakeNativeLedger();
});

afterEach(() => {
  cleanup();
  fake.remove();
  vi.useRealTimers();
});

const button = (name: string) => screen.getByRole('button', { name }) as HTMLButtonElement;

async function previewFirstScope(): Promise<void> {
  await until(() => !button('복사본 선택').disabled);
  fireEvent.click(button('복사본 선택'));
  await until(() => screen.getByText('복사본에서 이전할 수 있는 자료를 찾았습니다. 아래에서 범위를 골라 주세요.'));
  fireEvent.click(button('읽기 미리보기'));
  await until(() => screen.getByText('읽기 검증을 마쳤습니다. 아직 새 원장에 저장하지 않았습니다.'));
  fireEvent.click(screen.getByRole('checkbox'));
}

describe('ledger import page', () => {
  it('imports a chosen scope through the job and shows what was moved', async () => {
    render(<LegacyScreen workspace="lab-main" />);
    await previewFirstScope();
    const options = screen.getAllByRole('option') as HTMLOptionElement[];
    expect(options.map((o) => [o.textContent, o.disabled])).toEqual([
      ['복사본 자료 1번 · 실물 3개', false],
      ['복사본 자료 2번 · 실물 1개 · 계정 미지정(이전 불가)', true],
    ]);
    expect(options[1].title).toBe(`구분 코드 ${HASH_C.slice(0, 8)} · 미지정`);
    expect(screen.getByText('3 / 2 / 4건')).toBeTruthy();

    fireEvent.click(button('새 원장에 적용'));
    await until(() => screen.getByText('새 원장에 자료 기록 중'));
    await until(() => screen.getByText('새 원장에 저장하고 이전 전후 차이 0건을 확인했습니다.'));
    await until(() => screen.getByText('저장된 정산 자료'));
    expect(screen.getByText('저장 후 자료·건수·금액·관계 대조 차이 0건 · 원장 버전 1')).toBeTruthy();
    expect(screen.getByText('아식스 젤-카야노 14')).toBeTruthy();
    expect(screen.getByText('실물 unit-1 · 판매 완료 · 체결일 2024-06-01')).toBeTruthy();
    expect(screen.getByText('확인된 순이익 부분합 36,000원 · 원가 또는 정산 미확인 1건 · 체결일 미확인 0건')).toBeTruthy();
    expect(fake.callsOf('legacy_start')).toHaveLength(1);
    expect(fake.applied).toBe(1);
    expect(fake.pending).toEqual([]);
  });

  it('after a lost poll keeps the request, and the retry finds the stored result without a second import', async () => {
    render(<LegacyScreen workspace="lab-main" />);
    await previewFirstScope();
    fake.override('task_status', () => {
      throw { code: 'BRIDGE_NO_REPLY', message: '앱 응답을 받지 못했습니다.' };
    });
    fireEvent.click(button('새 원장에 적용'));
    await until(() => screen.getByText('원래 요청 번호를 유지했습니다. 결과가 불확실하면 같은 요청으로 다시 확인하세요.'));
    expect(screen.getByRole('alert').textContent).toBe('앱 응답을 받지 못했습니다.');
    fake.override('task_status', undefined);
    fake.finishJobs();

    fireEvent.click(button('같은 요청으로 결과 다시 확인'));
    await until(() => screen.getByText('같은 요청의 저장 결과를 확인했습니다. 자료를 중복 적용하지 않았습니다.'));
    expect(fake.callsOf('legacy_start')).toHaveLength(1);
    expect(fake.callsOf('legacy_prepare')).toHaveLength(1);
    expect(fake.applied).toBe(1);
  });

  it('a cancelled job drops the request the ledger no longer keeps', async () => {
    render(<LegacyScreen workspace="lab-main" />);
    await previewFirstScope();
    fireEvent.click(button('새 원장에 적용'));
    await until(() => button('중단 요청'));
    fireEvent.click(button('중단 요청'));
    await until(() => screen.getByText('새 원장에 저장하지 않은 요청은 확인 후 정리했습니다. 자료를 다시 선택할 수 있습니다.'));
    expect(screen.getByRole('alert').textContent).toBe('작업이 중단됐습니다.');
    expect(button('새 원장에 적용')).toBeTruthy();
    expect(fake.applied).toBe(0);
  });

  it('confirms a pending request without the file', async () => {
    const scope = ledgerScope();
    fake.pending.push({ scope, commandId: 'cmd-1', expectedRevision: 0, expectedFingerprint: FINGERPRINT });
    fake.results.set('cmd-1', { revision: 1, fingerprint: FINGERPRINT, dataDigest: 'd'.repeat(64), reconciliation: { differenceCount: 0 }, replayed: false });
    fake.imported.push(scope);
    render(<LegacyScreen workspace="lab-main" />);
    await until(() => screen.getByText('확인하지 않은 요청 1건을 새 원장에 보관했습니다. 저장된 요청은 원본 파일 없이 확인할 수 있습니다.'));
    expect(button('이전 요청 1 저장 결과 확인').title).toBe(`계정 구분 ${scope.accountHash.slice(0, 8)}`);
    await until(() => screen.getByText('아식스 젤-카야노 14'));
    fireEvent.click(button('이전 요청 1 저장 결과 확인'));
    await until(() => screen.getByText('원본 파일 없이 저장 기록과 실제 원장을 대조했습니다. 자료는 중복 저장하지 않았습니다.'));
    expect(screen.getByText('저장 자료 대조 차이 0건 · 원장 버전 1')).toBeTruthy();
    expect(screen.queryByText('이전 요청 결과 확인')).toBeNull();
  });

  it('shows nothing of a job whose workspace was left, while the job runs on', async () => {
    const { rerender } = render(<LegacyScreen workspace="lab-main" />);
    await previewFirstScope();
    fireEvent.click(button('새 원장에 적용'));
    await until(() => screen.getByText('복사본 읽는 중'));
    rerender(<LegacyScreen workspace="lab-alt" adapter={createLegacyAdapter('lab-alt')} />);
    const polls = fake.callsOf('task_status').length;
    await tick(1_000);
    expect(fake.callsOf('task_status').length).toBeLessThanOrEqual(polls + 1);
    expect(screen.queryByText('새 원장에 저장하고 이전 전후 차이 0건을 확인했습니다.')).toBeNull();
    expect(screen.queryByText('복사본 읽는 중')).toBeNull();
  });

  it('rejects a list of stored scopes with a repeated hash pair', async () => {
    fake.override('legacy_scopes', () => [ledgerScope(), ledgerScope()]);
    render(<LegacyScreen workspace="lab-main" />);
    await until(() => screen.getByRole('alert'));
    expect(screen.getByRole('alert').textContent).toBe('원장 조회 결과를 확인하지 못했습니다. 선택한 범위를 다시 조회해 주세요.');
  });

  it('outside the shell keeps every action disabled', async () => {
    fake.remove();
    render(<LegacyScreen workspace="lab-main" />);
    await tick();
    expect(screen.getByText('자료 이전은 NIVRA 앱에서 사용할 수 있습니다.')).toBeTruthy();
    expect(button('복사본 선택').disabled).toBe(true);
    expect(within(document.body).queryByRole('alert')).toBeNull();
  });
});

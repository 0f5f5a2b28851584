// The saves whose result is still to be confirmed: the banner every screen shows while
// there are any, and the panel of the "자료 · 복구" screen that lists them with a way to
// confirm each (import entries by choosing the same file again).
import { useEffect, useMemo, useState } from 'react';
import { genericErrorMessage } from '../bridge/errorValue';
import { ErrorBox } from '../components/ErrorBox';
import type { InventoryAdapter } from './adapter';
import { inventoryController, useInventoryView, type InventoryController } from './inventoryController';
import type { OutboxEntry } from './model';

export function entryKindLabel(entry: OutboxEntry): string {
  if (entry.kind === 'import') return '자료 가져오기';
  if (entry.kind === 'archive') return '재고 정리';
  if (entry.kind === 'update' && entry.payload.restore === true) return '정리함 되돌리기';
  if (entry.kind === 'update') return '재고 수정';
  return '재고 등록';
}

function entryName(entry: OutboxEntry): string {
  const input = entry.payload.input as { name?: unknown } | undefined;
  return typeof input?.name === 'string' && input.name.trim() !== '' ? input.name : '원래 요청의 저장 결과 확인';
}

export function PendingSavesBanner({ controller, onOpenRecovery }: { controller: InventoryController; onOpenRecovery?: () => void }) {
  const { pending } = useInventoryView(controller);
  if (pending.length === 0) return null;
  return (
    <div className="pending-banner" role="status">
      <span>{`저장 결과를 확인할 요청 ${pending.length}건이 있습니다.`}</span>
      {onOpenRecovery ? (
        <button type="button" onClick={onOpenRecovery}>
          요청 확인
        </button>
      ) : null}
    </div>
  );
}

export interface PendingSavesPanelProps {
  controller: InventoryController;
  /** Opens the export and import dialog on its import tab. */
  onChooseFile: () => void;
}

export function PendingSavesPanel({ controller, onChooseFile }: PendingSavesPanelProps) {
  const { pending } = useInventoryView(controller);
  const [busyId, setBusyId] = useState('');
  const [error, setError] = useState('');
  if (pending.length === 0) return null;

  async function confirm(entry: OutboxEntry) {
    setBusyId(entry.id);
    setError('');
    try {
      await controller.retryEntry(entry);
    } catch (failure) {
      setError(genericErrorMessage(failure));
    } finally {
      setBusyId('');
    }
  }

  return (
    <section className="pending-saves" aria-labelledby="pending-saves-title">
      <h3 id="pending-saves-title">
        확인이 필요한 저장 요청 <span className="count">{`${pending.length}건`}</span>
      </h3>
      <p className="form-note">앱이 다시 켜져도 원래 요청 번호로 결과를 확인합니다. 가져오기는 같은 파일을 다시 선택하세요.</p>
      <ul>
        {pending.map((entry) => (
          <li key={entry.id}>
            <span className="badge">{entryKindLabel(entry)}</span>
            <span>{entryName(entry)}</span>
            {entry.kind === 'import' ? (
              <button type="button" onClick={onChooseFile}>
                같은 파일 선택
              </button>
            ) : (
              <button type="button" disabled={busyId !== ''} onClick={() => void confirm(entry)}>
                저장 결과 확인
              </button>
            )}
          </li>
        ))}
      </ul>
      {error ? <ErrorBox>{error}</ErrorBox> : null}
    </section>
  );
}

export interface PendingSavesNoticeProps {
  workspace?: string;
  generation?: number | null;
  adapter?: InventoryAdapter;
  onOpenRecovery: () => void;
}

/** The banner for screens other than the inventory screen (the shell shows it on each). */
export function PendingSavesNotice({ workspace = 'lab-main', generation = null, adapter, onOpenRecovery }: PendingSavesNoticeProps) {
  const controller = useMemo(() => inventoryController(workspace, generation, adapter), [workspace, generation, adapter]);
  useEffect(() => controller.start(), [controller]);
  return <PendingSavesBanner controller={controller} onOpenRecovery={onOpenRecovery} />;
}

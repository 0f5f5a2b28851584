// "자료 · 복구": the saves still to confirm, the export and import dialog, the
// connection check and the store preflight panel of the workspace.
import { useEffect, useMemo, useState } from 'react';
import { PreflightPanel } from '../preflight/PreflightPanel';
import type { InventoryAdapter } from './adapter';
import { inventoryController } from './inventoryController';
import { PendingSavesPanel } from './PendingSaves';
import { TransferDialog } from './TransferDialog';

export interface RecoveryScreenProps {
  workspace?: string;
  generation?: number | null;
  adapter?: InventoryAdapter;
  /** Opens the account dialog of the connection panel. */
  onOpenAccount?: () => void;
}

export function RecoveryScreen({ workspace = 'lab-main', generation = null, adapter, onOpenAccount }: RecoveryScreenProps) {
  const controller = useMemo(() => inventoryController(workspace, generation, adapter), [workspace, generation, adapter]);
  const [transfer, setTransfer] = useState<'export' | 'import' | null>(null);
  useEffect(() => controller.start(), [controller]);
  return (
    <section className="recovery-screen" aria-labelledby="recovery-title">
      <header className="page-header">
        <h1 id="recovery-title">자료 · 복구</h1>
      </header>
      <PendingSavesPanel controller={controller} onChooseFile={() => setTransfer('import')} />
      <div className="settings-row">
        <div>
          <strong>자료 내보내기 · 가져오기</strong>
          <p>검증값이 포함된 파일을 만들고 적용 전 내용을 확인합니다.</p>
        </div>
        <button type="button" onClick={() => setTransfer('export')}>
          자료 관리
        </button>
      </div>
      <div className="settings-row">
        <div>
          <strong>연결 상태</strong>
          <p>회원과 KREAM 계정의 연결 상태를 확인합니다.</p>
        </div>
        <button type="button" onClick={onOpenAccount} disabled={!onOpenAccount}>
          계정 연결 확인
        </button>
      </div>
      <PreflightPanel key={workspace} workspace={workspace} />
      {transfer ? (
        <TransferDialog
          adapter={controller.adapter}
          workspace={workspace}
          initialTab={transfer}
          onClose={() => setTransfer(null)}
          onImported={(message) => controller.succeed(message)}
        />
      ) : null}
    </section>
  );
}

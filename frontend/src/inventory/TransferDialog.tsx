// The export and import dialog: export the workspace as a checked JSON file, or choose
// such a file, preview it as a job and apply what it adds as another job. An apply whose
// answer was lost leaves a pending import entry; choosing the same file again then
// offers to confirm that earlier request instead of applying anew.
import { useEffect, useRef, useState } from 'react';
import { errorMessage } from '../bridge/errorValue';
import { ErrorBox } from '../components/ErrorBox';
import type { InventoryAdapter } from './adapter';
import { Dialog } from '../components/Dialog';
import type { JobProgress } from './model';

export const IMPORT_POLL_MS = 150;
const NATIVE_FILE_LIMIT = 64_000_000;
const PREVIEW_FILE_LIMIT = 1_000_000;
const DOWNLOAD_RELEASE_MS = 30_000;

const STAGE_LABELS: Readonly<Record<string, string>> = {
  read: '파일 읽는 중',
  parsing: '파일 해석 중',
  validating: '자료 검증 중',
  applying: '자료 적용 중',
  committing: '저장 확정 중',
  queued: '작업 대기 중',
};

export function stageLabel(stage: string | undefined): string {
  return stage === undefined ? '' : (STAGE_LABELS[stage] ?? stage);
}

/** "NIVRA-{workspace}-{YYYY-MM-DD}.json" with the UTC date of `now`. */
export function exportFileName(workspace: string, now: Date = new Date()): string {
  return `NIVRA-${workspace}-${now.toISOString().slice(0, 10)}.json`;
}

interface PreviewResult {
  fingerprint: string;
  items: number;
  newCount: number;
  duplicateCount: number;
  total: number;
}

function isRecord(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value);
}

class Stopped {
  constructor(readonly message: string) {}
}

export interface TransferDialogProps {
  adapter: InventoryAdapter;
  workspace: string;
  initialTab?: 'export' | 'import';
  onClose: () => void;
  /** Called with the screen's message after a confirmed import. */
  onImported: (message: string) => void;
}

export function TransferDialog({ adapter, workspace, initialTab = 'export', onClose, onImported }: TransferDialogProps) {
  const [tab, setTab] = useState(initialTab);
  const [exportText, setExportText] = useState('');
  const [preparing, setPreparing] = useState(false);
  const [fileName, setFileName] = useState('');
  const [fileText, setFileText] = useState('');
  const [preview, setPreview] = useState<PreviewResult | null>(null);
  const [running, setRunning] = useState<'read' | 'preview' | 'apply' | null>(null);
  const [progress, setProgress] = useState<JobProgress | null>(null);
  const [stopAsked, setStopAsked] = useState(false);
  const [stopNote, setStopNote] = useState('');
  const [error, setError] = useState('');
  const [info, setInfo] = useState('');
  const live = useRef(true);
  const job = useRef<{ id: string | null; stop: boolean; cancelSent: boolean }>({ id: null, stop: false, cancelSent: false });

  useEffect(() => {
    live.current = true;
    return () => {
      live.current = false;
    };
  }, []);

  function clearAll() {
    setExportText('');
    setFileName('');
    setFileText('');
    setPreview(null);
    setProgress(null);
    setError('');
    setInfo('');
    setStopNote('');
    setStopAsked(false);
  }

  async function prepareExport() {
    setPreparing(true);
    setError('');
    try {
      const text = await adapter.export(workspace);
      if (live.current) setExportText(text);
    } catch (failure) {
      if (live.current) setError(errorMessage(failure, '백업 파일 작업'));
    } finally {
      if (live.current) setPreparing(false);
    }
  }

  function download() {
    const blob = new Blob([exportText], { type: 'application/json;charset=utf-8' });
    const url = URL.createObjectURL(blob);
    const link = document.createElement('a');
    link.href = url;
    link.download = exportFileName(workspace);
    document.body.append(link);
    link.click();
    link.remove();
    setTimeout(() => URL.revokeObjectURL(url), DOWNLOAD_RELEASE_MS);
  }

  async function sendCancel() {
    const current = job.current;
    if (current.cancelSent || current.id === null) return;
    current.cancelSent = true;
    try {
      await adapter.cancelTask(workspace, current.id);
    } catch (failure) {
      if (live.current) setStopNote(`중단 요청을 전달하지 못했습니다. 작업 상태를 계속 확인합니다. ${errorMessage(failure, '백업 파일 작업')}`);
    }
  }

  function askStop() {
    setStopAsked(true);
    job.current.stop = true;
    if (job.current.id === null) setStopNote('현재 단계를 마친 뒤 중단합니다.');
    else {
      setStopNote('중단을 요청했습니다. 작업 결과를 확인하는 중입니다.');
      void sendCancel();
    }
  }

  // Polls a started job until it leaves "running"; returns its final progress.
  async function follow(jobId: string): Promise<JobProgress> {
    job.current.id = jobId;
    if (job.current.stop) {
      setStopNote('중단을 요청했습니다. 작업 결과를 확인하는 중입니다.');
      void sendCancel();
    }
    for (;;) {
      const status = await adapter.taskStatus(workspace, jobId);
      if (!live.current) return status;
      setProgress(status);
      if (status.phase !== 'running') return status;
      await new Promise((resolve) => setTimeout(resolve, IMPORT_POLL_MS));
    }
  }

  function beginJob(kind: 'read' | 'apply') {
    job.current = { id: null, stop: false, cancelSent: false };
    setRunning(kind);
    setProgress(null);
    setError('');
    setInfo('');
  }

  function endJob() {
    if (!live.current) return;
    setRunning(null);
    setStopAsked(false);
    setStopNote('');
    job.current = { id: null, stop: false, cancelSent: false };
  }

  async function chooseFile(file: File | undefined) {
    if (!file) return;
    clearAll();
    setFileName(file.name);
    const limit = adapter.native ? NATIVE_FILE_LIMIT : PREVIEW_FILE_LIMIT;
    if (file.size > limit) {
      setError(adapter.native ? '64MB 이하의 파일을 선택해 주세요.' : '1MB 이하의 파일을 선택해 주세요. 큰 파일은 NIVRA 앱에서 가져오세요.');
      return;
    }
    beginJob('read');
    let text: string;
    try {
      text = await file.text();
    } catch (failure) {
      if (live.current) setError(errorMessage(failure, '백업 파일 작업'));
      endJob();
      return;
    }
    if (!live.current) return;
    if (job.current.stop) {
      setInfo('파일 읽기를 마친 뒤 가져오기를 중단했습니다.');
      endJob();
      return;
    }
    setFileText(text);
    setRunning('preview');
    try {
      const { jobId } = await adapter.startImportPreview(workspace, text);
      const status = await follow(jobId);
      if (!live.current) return;
      if (status.phase === 'completed') {
        const result = status.result;
        if (!isRecord(result) || typeof result.fingerprint !== 'string') throw new Stopped('미리보기 결과를 확인하지 못했습니다.');
        setPreview(result as unknown as PreviewResult);
        setInfo('파일 검증을 마쳤습니다. 새 자료 건수를 확인해 주세요.');
      } else if (status.phase === 'cancelled') {
        setInfo('가져오기 작업이 중단됐습니다. 저장된 자료는 변경되지 않았습니다.');
      } else {
        throw new Stopped(status.error?.message?.trim() || '가져오기 작업에 실패했습니다. 자료를 확인한 뒤 다시 시도해 주세요.');
      }
    } catch (failure) {
      if (live.current) {
        setError(failure instanceof Stopped ? failure.message : `${errorMessage(failure, '백업 파일 작업')} 작업 결과를 확인하지 못했습니다. 같은 자료로 다시 시도해 주세요.`);
      }
    }
    endJob();
  }

  async function apply() {
    if (!preview) return;
    const fingerprint = preview.fingerprint;
    beginJob('apply');
    try {
      const { jobId } = await adapter.startImportApply(workspace, fileText, fingerprint);
      const status = await follow(jobId);
      if (!live.current) return;
      if (status.phase === 'completed') {
        const result = status.result;
        if (!isRecord(result) || typeof result.inserted !== 'number' || typeof result.skipped !== 'number') {
          throw new Stopped('적용 결과를 확인하지 못했습니다.');
        }
        await adapter.finishImport(workspace, fingerprint);
        endJob();
        onImported(`${result.inserted}건을 가져왔습니다. 동일 자료 ${result.skipped}건은 보존했습니다.`);
        onClose();
        return;
      }
      if (status.phase === 'cancelled') {
        await adapter.rejectImport(workspace, fingerprint, { code: 'CANCELLED', message: '작업이 중단됐습니다.' });
        setInfo('가져오기 작업이 중단됐습니다. 저장된 자료는 변경되지 않았습니다.');
      } else {
        await adapter.rejectImport(workspace, fingerprint, status.error);
        throw new Stopped(status.error?.message?.trim() || '가져오기 작업에 실패했습니다. 자료를 확인한 뒤 다시 시도해 주세요.');
      }
    } catch (failure) {
      if (live.current) {
        setError(failure instanceof Stopped ? failure.message : `${errorMessage(failure, '백업 파일 작업')} 작업 결과를 확인하지 못했습니다. 같은 자료로 다시 시도해 주세요.`);
      }
    }
    endJob();
  }

  const busy = running !== null;
  const pendingImport = preview !== null && adapter.hasPendingImport(workspace, preview.fingerprint);
  const nothingNew = preview !== null && preview.newCount === 0 && !pendingImport;
  const total = progress?.total ?? 0;
  const completed = progress?.completed ?? 0;

  return (
    <Dialog
      title="자료 내보내기 · 가져오기"
      description="선택한 작업공간의 자료를 내보내거나 가져옵니다."
      onClose={onClose}
      closeDisabled={busy}
      wide
    >
      <div role="tablist" className="tabs">
        {(
          [
            ['export', '내보내기'],
            ['import', '가져오기'],
          ] as const
        ).map(([key, label]) => (
          <button
            key={key}
            type="button"
            role="tab"
            aria-selected={tab === key}
            disabled={busy}
            onClick={() => {
              if (tab === key) return;
              clearAll();
              setTab(key);
            }}
          >
            {label}
          </button>
        ))}
      </div>
      {tab === 'export' ? (
        <section role="tabpanel" aria-label="내보내기">
          <h3>재고 자료를 안전하게 보관하세요</h3>
          <p>검증값이 포함된 JSON을 만듭니다. 비어 있는 매입가도 그대로 보존합니다.</p>
          <button type="button" onClick={() => void prepareExport()} disabled={preparing}>
            {preparing ? '준비 중…' : '내보내기 준비'}
          </button>
          {exportText ? (
            <>
              <textarea readOnly aria-label="내보낸 자료" value={exportText} rows={8} />
              <button type="button" className="primary" onClick={download}>
                파일 내려받기
              </button>
            </>
          ) : null}
        </section>
      ) : (
        <section role="tabpanel" aria-label="가져오기">
          <h3>파일을 확인한 뒤 가져옵니다</h3>
          <p>같은 작업공간에서 내보낸 파일을 선택하세요. 기존 자료를 덮어쓰지 않습니다.</p>
          <label className="file-choice">
            JSON 파일 선택
            <input
              type="file"
              accept=".json,application/json"
              disabled={busy}
              onChange={(event) => {
                const file = event.currentTarget.files?.[0];
                event.currentTarget.value = '';
                void chooseFile(file);
              }}
            />
          </label>
          {fileName ? <p>{`확인할 파일: ${fileName}`}</p> : null}
          {busy ? (
            <div className="job-progress" role="status">
              <span>{stageLabel(progress?.stage ?? (running === 'read' ? 'read' : 'queued'))}</span>
              <progress max={Math.max(total, 1)} value={completed} />
              {total > 0 ? <span>{`${completed.toLocaleString('ko-KR')} / ${total.toLocaleString('ko-KR')}`}</span> : null}
              {stopAsked ? <small>중단 요청을 확인 중입니다. 저장이 끝난 경우 완료 결과가 표시될 수 있습니다.</small> : null}
            </div>
          ) : null}
          {preview ? (
            <div className="import-preview">
              <strong>{`${preview.items}건 확인`}</strong>
              <span>{`새 자료 ${preview.newCount}건 · 동일 자료 ${preview.duplicateCount}건`}</span>
              {nothingNew ? <small>새로 적용할 자료가 없습니다.</small> : null}
              <button type="button" className="primary" disabled={busy || nothingNew} onClick={() => void apply()}>
                {running === 'apply' ? '적용 중…' : pendingImport ? '저장 결과 확인' : '확인한 자료 가져오기'}
              </button>
            </div>
          ) : null}
        </section>
      )}
      {stopNote ? <p className="form-note">{stopNote}</p> : null}
      {info ? <p className="form-note">{info}</p> : null}
      {error ? <ErrorBox>{error}</ErrorBox> : null}
      <div className="dialog-actions">
        {busy ? (
          <button type="button" onClick={askStop} disabled={stopAsked}>
            중단 요청
          </button>
        ) : null}
        <button type="button" onClick={onClose} disabled={busy}>
          닫기
        </button>
      </div>
    </Dialog>
  );
}

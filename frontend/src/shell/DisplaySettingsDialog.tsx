// The display settings dialog: edits a copy of the preferences and stores them only
// on "설정 저장".
import { useState } from 'react';
import { Dialog } from '../components/Dialog';
import { ErrorBox } from '../components/ErrorBox';
import { errorMessageOr } from './failureText';
import { writePreferences, type Preferences } from './preferences';

export interface DisplaySettingsDialogProps {
  preferences: Preferences;
  /** Called with the stored preferences after a successful save. */
  onSaved: (preferences: Preferences) => void;
  onClose: () => void;
  /** Stores the preferences; the default writes the page's local storage. */
  save?: (preferences: Preferences) => void;
}

function Choice<T extends string>({
  name,
  value,
  current,
  label,
  note,
  onChange,
}: {
  name: string;
  value: T;
  current: T;
  label: string;
  note: React.ReactNode;
  onChange: (value: T) => void;
}) {
  return (
    <label className="choice">
      <input type="radio" name={name} value={value} checked={current === value} onChange={() => onChange(value)} />
      <span className="choice-label">{label}</span>
      <span className="choice-note">{note}</span>
    </label>
  );
}

export function DisplaySettingsDialog({ preferences, onSaved, onClose, save = writePreferences }: DisplaySettingsDialogProps) {
  const [draft, setDraft] = useState<Preferences>({ ...preferences });
  const [failure, setFailure] = useState<string | null>(null);
  const set = <K extends keyof Preferences>(key: K, value: Preferences[K]) => setDraft((d) => ({ ...d, [key]: value }));

  function submit(event: React.FormEvent) {
    event.preventDefault();
    try {
      save(draft);
    } catch (error) {
      setFailure(errorMessageOr(error, '설정을 저장하지 못했습니다.'));
      return;
    }
    onSaved({ ...draft });
    onClose();
  }

  return (
    <Dialog title="화면 설정" description="저장한 설정은 다음 실행에도 적용됩니다." onClose={onClose} backdropClose>
      <form className="settings-form" onSubmit={submit}>
        <fieldset>
          <legend>재고 목록 간격</legend>
          <Choice name="density" value="comfortable" current={draft.density} label="편안하게" note="정보 사이의 여백을 넉넉하게 표시합니다." onChange={(v) => set('density', v)} />
          <Choice
            name="density"
            value="compact"
            current={draft.density}
            label="촘촘하게"
            note="넓은 화면에서 더 많은 재고를 확인합니다. 좁은 화면은 읽기 쉬운 간격을 유지합니다."
            onChange={(v) => set('density', v)}
          />
        </fieldset>
        <fieldset>
          <legend>팔린 재고 빼기</legend>
          <Choice
            name="saleDeduct"
            value="auto"
            current={draft.saleDeduct}
            label="자동으로 빼기"
            note="KREAM에서 체결된 일반판매와 품번·사이즈가 같은 등록 재고에서 묻지 않고 1개를 뺍니다."
            onChange={(v) => set('saleDeduct', v)}
          />
          <Choice
            name="saleDeduct"
            value="confirm"
            current={draft.saleDeduct}
            label="확인 후 빼기"
            note={'재고 관리 화면에서 "이 판매가 등록 재고 ○○인가요?"라고 묻고, 예를 누를 때만 뺍니다.'}
            onChange={(v) => set('saleDeduct', v)}
          />
          <p className="hint">
            KREAM 일반판매가 체결되면 같은 품번·같은 사이즈의 직접 등록 재고에서 1개를 뺍니다. 취소·반송되면 다시 더합니다. 처음 켠 날까지 체결된 판매는 빼지 않고 그다음 날부터 체결된 판매만 뺍니다. 보관판매는 해당하지 않습니다.
          </p>
        </fieldset>
        <label className="check">
          <input type="checkbox" checked={draft.reduceMotion} onChange={(event) => set('reduceMotion', event.target.checked)} />
          <span>화면 움직임 줄이기</span>
        </label>
        <p className="hint">
          켜면 장식 움직임을 끕니다. 탭 이동·숫자 전환·상태 알약·메뉴 표시 같은 상태 전환 움직임은 유지하며, 저장하면 바로 바뀝니다.
        </p>
        {failure ? <ErrorBox>{failure}</ErrorBox> : null}
        <div className="dialog-actions">
          <button type="button" className="button" onClick={onClose}>
            취소
          </button>
          <button type="submit" className="button primary">
            설정 저장
          </button>
        </div>
      </form>
    </Dialog>
  );
}

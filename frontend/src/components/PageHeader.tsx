// The header of a screen: its title, optional actions and an optional status line.
import type { ReactNode } from 'react';

export interface PrimaryAction {
  label: string;
  icon?: ReactNode;
  tooltip?: string;
  disabled?: boolean;
  onClick: () => void;
}

export interface PageHeaderProps {
  title: string;
  /** A secondary element shown before the primary button. */
  secondary?: ReactNode;
  primary?: PrimaryAction;
  status?: ReactNode;
}

export function PageHeader({ title, secondary, primary, status }: PageHeaderProps) {
  return (
    <header className="page-header">
      <div className="page-header-row">
        <h1 className="pg-title">{title}</h1>
        {secondary || primary ? (
          <div className="page-header-actions">
            {secondary}
            {primary ? (
              <button type="button" className="button primary" title={primary.tooltip} disabled={primary.disabled} onClick={primary.onClick}>
                {primary.icon}
                <span>{primary.label}</span>
              </button>
            ) : null}
          </div>
        ) : null}
      </div>
      {status ? <div className="page-header-status">{status}</div> : null}
    </header>
  );
}

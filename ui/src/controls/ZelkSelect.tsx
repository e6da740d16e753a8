// The drop-down list of the settings screen. Options are plain buttons (Tab, Enter, Space);
// a press outside the control or Escape anywhere closes the list.
import { useEffect, useRef, useState } from 'react'

export interface SelectOption {
  value: string
  label: string
}

export interface ZelkSelectProps {
  options: SelectOption[]
  value: string
  onChange: (value: string) => void
  disabled?: boolean
  placeholder?: string
}

export function ZelkSelect({ options, value, onChange, disabled = false, placeholder = 'Choisir…' }: ZelkSelectProps) {
  const [open, setOpen] = useState(false)
  const root = useRef<HTMLDivElement>(null)

  useEffect(() => {
    const onMouseDown = (e: MouseEvent) => {
      if (!root.current?.contains(e.target as Node)) setOpen(false)
    }
    const onKeyDown = (e: KeyboardEvent) => {
      if (e.key === 'Escape') setOpen(false)
    }
    document.addEventListener('mousedown', onMouseDown)
    document.addEventListener('keydown', onKeyDown)
    return () => {
      document.removeEventListener('mousedown', onMouseDown)
      document.removeEventListener('keydown', onKeyDown)
    }
  }, [])

  const selected = options.find((o) => o.value === value)
  const classes = ['zelk-select', open && 'is-open', disabled && 'is-disabled'].filter(Boolean).join(' ')

  return (
    <div ref={root} className={classes}>
      <button
        type="button"
        className="zelk-select__trigger"
        disabled={disabled}
        aria-haspopup="listbox"
        aria-expanded={open}
        onClick={() => {
          if (!disabled) setOpen((o) => !o)
        }}
      >
        <span className="zelk-select__value">{selected ? selected.label : placeholder}</span>
        <svg className="zelk-select__chevron" viewBox="0 0 20 20" fill="currentColor" aria-hidden="true">
          <path d="M4.3 7.3a1 1 0 0 1 1.4 0L10 11.6l4.3-4.3a1 1 0 1 1 1.4 1.4l-5 5a1 1 0 0 1-1.4 0l-5-5a1 1 0 0 1 0-1.4z" />
        </svg>
      </button>
      {open && (
        <div className="zelk-select__dropdown" role="listbox">
          {options.map((o, i) => (
            <button
              key={i}
              type="button"
              role="option"
              aria-selected={o.value === value}
              className={o.value === value ? 'zelk-select__option is-selected' : 'zelk-select__option'}
              onClick={() => {
                onChange(o.value)
                setOpen(false)
              }}
            >
              {o.label}
            </button>
          ))}
        </div>
      )}
    </div>
  )
}

// jsdom 26 (the last that runs on Debian 12's Node.js) leaves `display` empty in a computed
// style when no style sheet sets it; browsers answer its initial value, "inline". Testing
// Library joins the text of inline children without a space when it names an element, so
// without this a button holding <kbd>Ctrl</kbd><kbd>K</kbd> would be "Ctrl K", not "CtrlK".
if (typeof window !== 'undefined') {
  for (const view of new Set([window, document.defaultView])) {
    if (!view) continue
    const computed = view.getComputedStyle.bind(view)
    view.getComputedStyle = (element, pseudo) => {
      const style = computed(element, pseudo)
      if (style.getPropertyValue('display') === '') style.setProperty('display', 'inline')
      return style
    }
  }
}

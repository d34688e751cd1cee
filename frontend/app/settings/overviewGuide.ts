// The guide's spoken floor plan and its questions: fixed text, written for
// someone who moves through Corvella by keyboard and screen reader.

export interface GuideTopic {
  id: string
  title: string
  points: string[]
}

export const GUIDE_TOPICS: readonly GuideTopic[] = [
  {
    id: 'guide-structure',
    title: '1. Overall structure',
    points: [
      'With the sidebar shown, Corvella has three working zones. On the left is the navigation sidebar, in the center the list of messages or attachments, and when you open one message, the message detail view takes the place of the list for reading. Left is for navigating, the center is for choosing, and the message view is for reading and acting.',
      'Near the top of the window, Tab first reaches the skip links. Each one jumps straight to a landmark: main content, the folders, the message list, the selected message or the composer. A skip link is offered only while its region is on screen.',
      'After the skip links comes the mailbox header, the control strip of the workspace: the menu button that shows or hides the sidebar, the name of the current folder as a heading, then Refresh, Compose and the search box for the current folder.',
    ],
  },
  {
    id: 'guide-sidebar',
    title: '2. Sidebar map',
    points: [
      'The sidebar begins by naming the current mailbox, either one connected account or the combined All Inboxes mailbox. That name tells you whose mail the whole column is about.',
      'Then comes a vertical stack of navigation buttons: Compose Email, Inbox, then Starred, Sent, Drafts, Unread, Spam, Archive and Trash as far as your settings show them, your labels when they are shown, All Files for attachments, and Settings.',
      'Below them is the Mailboxes section. Its buttons change the mailbox scope, one inbox or All Inboxes, rather than the folder you are in.',
      'In Streamlined Mode the sidebar may be hidden at first. If you hear fewer controls than you expect, the interface is collapsed, not missing anything: the menu button or Show More in the header brings the rest back.',
    ],
  },
  {
    id: 'guide-center',
    title: '3. Center region: lists and selection',
    points: [
      'The center region is the list of the folder named in the header, within the current mailbox scope: one inbox, or All Inboxes.',
      'This is where you browse. Search narrows the list, Refresh reloads it, the page controls move through more results, and selecting messages lets bulk actions change several at once. In the list, the up and down arrow keys move between messages and Enter opens the focused one.',
      'All Files turns the center region into a list of attachments, each with the message it came from.',
      'Opening a message makes the message detail view the place where your reading continues.',
    ],
  },
  {
    id: 'guide-message',
    title: '4. Message detail view',
    points: [
      'The message detail view begins with the subject as a heading, followed by the message data: sender, recipients and date.',
      'Then comes the action area: star, mark as read or unread, reply, reply all when available, forward, archive, spam, delete, read aloud when available, and Back, which returns you to the message list.',
      'Below the actions is the message body. Attachments belong to the same region: there you can download them, and get a summary or a transcript of them.',
    ],
  },
  {
    id: 'guide-dialogs',
    title: '5. Dialogs and temporary layers',
    points: [
      'Compose, Settings, account setup, confirmations and welcome prompts open as dialogs above the application. What lies behind a dialog stays where it was, but it leaves your navigation path while the dialog is open.',
      'Focus stays inside an open dialog, so Tab and Shift + Tab keep you in the task at hand.',
      'When a dialog closes, focus returns to the control that opened it whenever that control is still there.',
    ],
  },
  {
    id: 'guide-features',
    title: '6. Features that change navigation behavior',
    points: [
      'Vel Mora hides the visual interface while Corvella keeps working by keyboard and screen reader: it is the same application without its visual layer. Alt + Shift + V turns it on and off from anywhere.',
      'All Inboxes changes scope rather than place: the folders stay the same, but the content comes from more than one connected mailbox.',
      'All Files changes scope too: the center region then lists attachments with the information of the messages they came from.',
      'Settings is the stable control room for your account, accessibility, appearance and this Guide tab. Coming back to Settings and the Guide rebuilds your mental map whenever you need it.',
    ],
  },
]

export interface GuideQuestion {
  question: string
  answer: string
}

export const GUIDE_QUESTIONS: readonly GuideQuestion[] = [
  {
    question: 'How do I get back to the inbox after opening a message?',
    answer: 'Use the Back button in the message detail action area. That returns focus from the single-message reading surface back to the message list, which becomes the active center region again.',
  },
  {
    question: 'How do I know whether I am in the sidebar, the message list, or a message?',
    answer: 'Think about what the screen reader is announcing. Folder and mailbox buttons usually mean you are in the sidebar, subjects and rows usually mean you are in the center list, and subject heading, sender, recipients, or message actions usually mean you are inside the opened message detail view.',
  },
  {
    question: 'Where do I open settings if I forget how the app is laid out?',
    answer: 'Open the Settings button from the sidebar. Settings is the stable control area for the whole app, and the Guide tab is there specifically so you can rebuild your mental map whenever navigation becomes unclear.',
  },
  {
    question: 'What if I do not hear the sidebar at all?',
    answer: 'The sidebar may be hidden because Streamlined Mode is active or because the sidebar has been collapsed. Use the menu button or Show More in the header to reveal the fuller interface and bring the sidebar navigation back into the tab order.',
  },
  {
    question: 'What is the difference between All Inboxes and a single mailbox?',
    answer: 'A single mailbox limits the message list to one connected account. All Inboxes combines messages from every connected account into one shared list, so the folder structure feels similar but the content comes from multiple mailboxes at once.',
  },
  {
    question: 'Where do I find attachments?',
    answer: 'There are two useful places to find them. Inside an opened message, attachments appear in the message detail view for that message. If you want a broader attachment browser, open All Files from the sidebar to work through attachments as the main center list.',
  },
  {
    question: 'How do I know that I am inside a dialog instead of the main app?',
    answer: 'When a dialog is open, focus stays inside it and the controls behind it stop being part of normal navigation. If tabbing only moves through a smaller temporary set of controls like compose fields, settings tabs, or confirm buttons, you are probably inside a dialog layer.',
  },
  {
    question: 'What does Vel Mora change for screen reader use?',
    answer: 'Vel Mora removes the visible interface but keeps the app working for keyboard and screen reader use. It does not create a different mailbox structure; it changes presentation so the session becomes screen-reader-first.',
  },
  {
    question: 'What should I do first if I feel disoriented?',
    answer: 'Return to a stable landmark. The fastest options are the skip links near the top, the Back button if you are inside a message, or Settings and then Guide if you need the full spoken map again.',
  },
]
